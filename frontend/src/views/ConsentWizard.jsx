// Placeholder until the view itself is built.
export default function ConsentWizard() {
  return <div className="consent-container"></div>;
}
