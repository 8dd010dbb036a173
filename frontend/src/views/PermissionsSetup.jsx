// Placeholder until the view itself is built.
export default function PermissionsSetup() {
  return <div className="permissions-container"></div>;
}
