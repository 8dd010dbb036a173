// Placeholder until the view itself is built.
export default function MainView() {
  return <div className="pelorin-main"></div>;
}
