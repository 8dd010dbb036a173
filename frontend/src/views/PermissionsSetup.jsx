import { useState } from 'react';
import { invoke } from '../invoke.js';

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export default function PermissionsSetup({ permissionsStatus, onPermissionsGranted }) {
  const [requesting, setRequesting] = useState(false);
  const [attempted, setAttempted] = useState(false);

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

  if (attempted && !requesting && permissionsStatus?.screen_recording !== true) {
    return (
      <div className="permissions-container">
        <div className="permissions-helper">
          <div className="permissions-header">
            <h1>⚠️ Permissions Required</h1>
            <p>Pelorin cannot function without screen recording permission</p>
          </div>

          <div className="permissions-blocked">
            <div className="permission-status">
              <div className="permission-icon">❌</div>
              <div className="permission-text">
                <h3>Screen Recording: Denied</h3>
                <p>This permission is required for Pelorin to work</p>
              </div>
            </div>
          </div>

          <div className="permissions-instructions">
            <h3>To enable Pelorin:</h3>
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
            <p>🔒 Pelorin requires these permissions to track work activity securely</p>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div className="permissions-container">
      <div className="permissions-helper">
        <div className="permissions-header">
          <h1>🔐 Final Setup Step</h1>
          <p>Great! You're logged in. Now let's enable work tracking permissions.</p>
        </div>

        <div className="permissions-explanation">
          <div className="permission-preview">
            <div className="permission-icon">📺</div>
            <div className="permission-text">
              <h3>What happens next:</h3>
              <p>
                macOS will ask you to allow Pelorin to record your screen for work tracking. After
                granting permissions, <strong>you'll need to restart the app once</strong> and then
                you're all set!
              </p>
            </div>
          </div>
        </div>

        <div className="permissions-benefits">
          <h3>✅ Once complete, Pelorin will:</h3>
          <ul>
            <li>Automatically track your work sessions</li>
            <li>Monitor application usage for insights</li>
            <li>Take screenshots when requested</li>
            <li>Remember your login (no need to re-enter credentials)</li>
          </ul>
        </div>

        <div className="permissions-actions">
          {requesting ? (
            <div className="requesting-permissions">
              <div className="spinner"></div>
              <p>Grant permissions when macOS asks, then restart the app</p>
            </div>
          ) : (
            <button className="request-permissions-button primary large" onClick={request}>
              Enable Work Tracking
            </button>
          )}
        </div>

        <div className="permissions-footer">
          <p>🔒 After granting permissions, restart Pelorin to complete setup</p>
        </div>
      </div>
    </div>
  );
}
