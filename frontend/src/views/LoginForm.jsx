import { useRef, useState } from 'react';
import { DEFAULT_SERVER_URL } from '../constants.js';
import { useFocusAfter } from '../focus.js';
import { errorText, invoke } from '../invoke.js';

export default function LoginForm({ onLogin }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submitButton = useRef(null);
  useFocusAfter(busy, submitButton);

  // Runs only once the browser's own check of the two fields has passed.
  const handleSubmit = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError('');
    try {
      await invoke('login', { request: { email, password, server_url: DEFAULT_SERVER_URL } });
      try {
        await invoke('start_background_services');
      } catch (startError) {
        console.error('Failed to start background services:', startError);
      }
      await onLogin();
    } catch (loginError) {
      setError(errorText(loginError));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="login-container">
      <div className="login-form">
        <div className="login-header">
          <h1>Pelorin Agent</h1>
          <p>Welcome back! Please sign in to continue</p>
        </div>

        {error && (
          <div className="error-message" role="alert">
            {error}
          </div>
        )}

        <form onSubmit={handleSubmit} aria-label="Sign in">
          <div className="form-group">
            <label htmlFor="email">Email</label>
            <input
              id="email"
              type="email"
              autoComplete="email"
              value={email}
              onChange={(event) => setEmail(event.target.value)}
              placeholder="you@example.com"
              required
              autoFocus
            />
          </div>
          <div className="form-group">
            <label htmlFor="password">Password</label>
            <input
              id="password"
              type="password"
              autoComplete="current-password"
              value={password}
              onChange={(event) => setPassword(event.target.value)}
              placeholder="••••••••"
              required
            />
          </div>
          <button type="submit" className="login-button" disabled={busy} ref={submitButton}>
            {busy ? 'Signing in...' : 'Sign In'}
          </button>
        </form>

        <div className="login-footer">
          <p>Secure connection to Pelorin server</p>
        </div>
      </div>
    </main>
  );
}
