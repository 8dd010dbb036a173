import { useRef, useState } from 'react';
import { useFocusWhenLost } from '../focus.js';
import { invoke } from '../invoke.js';

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export default function PermissionsSetup({ permissionsStatus, onPermissionsGranted }) {
  const [requesting, setRequesting] = useState(false);
  const [attempted, setAttempted] = useState(false);
  const heading = useRef(null);

  const request = async () => {
    setAttempted(true);
    setRequesting(true);
    try {
      await invoke('request_permissions');
    } catch (error) {
      console.error('Failed to request permissions:', error);
      setRequesting(false);
      return;
    }
    // The system's own prompt needs a moment before the status can have changed.
    await wait(2000);
    setRequesting(false);
    await wait(1000);
    try {
      await onPermissionsGranted();
    } catch (error) {
      // A failed re-check leaves the screen as it is.
      console.error('Failed to check permissions:', error);
    }
  };

  const tryAgain = () => {
    setAttempted(false);
    setRequesting(false);
  };

  const denied = attempted && !requesting && permissionsStatus?.screen_recording !== true;
  // The button pressed is gone once the request runs, and each screen is drawn anew: the
  // heading then has the focus, and a screen reader reads where the user now is.
  useFocusWhenLost(heading, denied ? 'denied' : requesting);

  if (denied) {
    return (
      <main className="permissions-container" key="denied">
        <div className="permissions-helper">
          <div className="permissions-header">
            <h1 ref={heading} tabIndex={-1}>
              <span aria-hidden="true">⚠️</span> Permissions Required
            </h1>
            <p>Pelorin cannot function without screen recording permission</p>
          </div>

          <div className="permissions-blocked">
            <div className="permission-status">
              <div className="permission-icon" aria-hidden="true">
                ❌
              </div>
              <div className="permission-text">
                <h2>Screen Recording: Denied</h2>
                <p>This permission is required for Pelorin to work</p>
              </div>
            </div>
          </div>

          <div className="permissions-instructions">
            <h2>To enable Pelorin:</h2>
            <ol>
              <li>
                Open <strong>System Preferences</strong> → <strong>Security & Privacy</strong>
              </li>
              <li>
                Click the <strong>Privacy</strong> tab
              </li>
              <li>
                Select <strong>Screen Recording</strong> from the list
              </li>
              <li>
                Check the box next to <strong>Pelorin Agent</strong>
              </li>
              <li>Restart Pelorin Agent</li>
            </ol>
          </div>

          <div className="permissions-actions">
            <button className="request-permissions-button secondary" onClick={tryAgain}>
              Try Permission Setup Again
            </button>
          </div>

          <div className="permissions-footer">
            <p>
              <span aria-hidden="true">🔒</span> Pelorin requires these permissions to track work
              activity securely
            </p>
          </div>
        </div>
      </main>
    );
  }

  return (
    <main className="permissions-container" key="set-up">
      <div className="permissions-helper">
        <div className="permissions-header">
          <h1 ref={heading} tabIndex={-1}>
            <span aria-hidden="true">🔐</span> Final Setup Step
          </h1>
          <p>Great! You're logged in. Now let's enable work tracking permissions.</p>
        </div>

        <div className="permissions-explanation">
          <div className="permission-preview">
            <div className="permission-icon" aria-hidden="true">
              📺
            </div>
            <div className="permission-text">
              <h2>What happens next:</h2>
              <p>
                macOS will ask you to allow Pelorin to record your screen for work tracking. After
                granting permissions, <strong>you'll need to restart the app once</strong> and then
                you're all set!
              </p>
            </div>
          </div>
        </div>

        <div className="permissions-benefits">
          <h2>
            <span aria-hidden="true">✅</span> Once complete, Pelorin will:
          </h2>
          <ul>
            <li>Automatically track your work sessions</li>
            <li>Monitor application usage for insights</li>
            <li>Take screenshots when requested</li>
            <li>Remember your login (no need to re-enter credentials)</li>
          </ul>
        </div>

        <div className="permissions-actions">
          {requesting ? (
            <div className="requesting-permissions" role="status">
              <div className="spinner" aria-hidden="true"></div>
              <p>Grant permissions when macOS asks, then restart the app</p>
            </div>
          ) : (
            <button className="request-permissions-button primary large" onClick={request}>
              Enable Work Tracking
            </button>
          )}
        </div>

        <div className="permissions-footer">
          <p>
            <span aria-hidden="true">🔒</span> After granting permissions, restart Pelorin to
            complete setup
          </p>
        </div>
      </div>
    </main>
  );
}
