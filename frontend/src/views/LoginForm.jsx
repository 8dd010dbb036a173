// Placeholder until the view itself is built.
export default function LoginForm() {
  return <div className="login-container"></div>;
}
