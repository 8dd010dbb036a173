export default function LoadingScreen({ message }) {
  return (
    <main className="loading-container" aria-busy="true">
      <h1 className="visually-hidden">Pelorin Agent</h1>
      <div className="loading-spinner" aria-hidden="true"></div>
      <p role="status">{message}</p>
    </main>
  );
}
