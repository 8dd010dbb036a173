import { useCallback, useEffect, useRef, useState } from 'react';
import { useFocusAfter, useFocusWhenLost } from '../focus.js';
import {
  formatClock,
  formatDate,
  formatDuration,
  formatElapsed,
  formatTimeOfDay,
  textOf,
} from '../format.js';
import { errorText, invoke } from '../invoke.js';

// Whether the page shows: a window hidden to the tray or minimised shows nothing, and WebKit
// tells the page so.
function usePageShown() {
  const [shown, setShown] = useState(() => !document.hidden);
  useEffect(() => {
    const follow = () => setShown(!document.hidden);
    document.addEventListener('visibilitychange', follow);
    // A change between the first render and this effect would otherwise go unseen.
    follow();
    return () => document.removeEventListener('visibilitychange', follow);
  }, []);
  return shown;
}

const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// The backend's reply is passed through untouched, so its shape is checked here: a list that is
// not an array shows as empty, and entries that are not objects are left out.
function sessionsOf(sessions) {
  return Array.isArray(sessions) ? sessions.filter(isRecord) : [];
}

function RecentSession({ session }) {
  return (
    <div className="recent-session-item" role="listitem">
      <div className="session-date">{textOf(session.date)}</div>
      {/* Two rows of three columns: a reader goes through it as the table it is. */}
      <div className="session-details" role="table">
        <div className="session-times" role="row">
          <span role="columnheader">Clock In</span>
          <span role="columnheader">Clock Out</span>
          <span role="cell"></span>
        </div>
        <div className="session-values" role="row">
          <span role="cell">{formatTimeOfDay(session.started_at)}</span>
          <span role="cell">{session.ended_at ? formatTimeOfDay(session.ended_at) : '---'}</span>
          <span role="cell" className="session-duration">
            {formatDuration(session.duration)}
          </span>
        </div>
      </div>
    </div>
  );
}

export default function MainView({ authStatus, onLogout }) {
  const [workSession, setWorkSession] = useState(null);
  const [trackingStatus, setTrackingStatus] = useState(null);
  const [currentApp, setCurrentApp] = useState(null);
  const [recentSessions, setRecentSessions] = useState([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // Until a refresh has settled, "Clock In" may stand for a session already running: a clock-in
  // then would end it and open a new one.
  const [settled, setSettled] = useState(false);
  const [now, setNow] = useState(() => new Date());
  const shown = usePageShown();
  const heading = useRef(null);
  const clockButton = useRef(null);
  useFocusWhenLost(heading, 'shown');
  // After a clock change the focus is on the clock button again, whichever it now is.
  useFocusAfter(busy, clockButton);

  // All or nothing: one rejected answer drops the other three of the same refresh.
  const fetchStatus = useCallback(async () => {
    try {
      const [session, tracking, app, recent] = await Promise.all([
        invoke('get_work_session'),
        invoke('get_tracking_status'),
        invoke('get_current_app'),
        invoke('get_recent_sessions'),
      ]);
      setWorkSession(session);
      setTrackingStatus(tracking);
      setCurrentApp(app);
      if (isRecord(recent) && recent.sessions != null) {
        setRecentSessions(sessionsOf(recent.sessions));
      }
    } catch (fetchError) {
      console.error('Failed to fetch status:', fetchError);
    } finally {
      setSettled(true);
    }
  }, []);

  const signedIn = authStatus?.is_authenticated;
  const active = workSession?.is_active;

  // Nobody sees a hidden page, and nothing in the core depends on these read-only polls: they
  // stop while it is hidden and start again, with a refresh at once, when it shows.
  useEffect(() => {
    if (!shown) return undefined;
    // The clock stood still while the page was hidden.
    setNow(new Date());
    fetchStatus();
    const tick = setInterval(() => setNow(new Date()), 1000);
    const appPoll = setInterval(() => {
      if (!signedIn || !active) return;
      invoke('get_current_app').then(setCurrentApp, (pollError) =>
        console.error('Failed to get current app:', pollError),
      );
    }, 3000);
    const refresh = setInterval(() => {
      if (signedIn) fetchStatus();
    }, 10000);
    return () => {
      clearInterval(tick);
      clearInterval(appPoll);
      clearInterval(refresh);
    };
  }, [shown, signedIn, active, fetchStatus]);

  // The next refresh, not the action, decides whether the view shows clocked in: also after a
  // failure, since a clock-out that the backend did not get has still ended the day here.
  const clockAction = async (command) => {
    setBusy(true);
    setError('');
    try {
      await invoke(command);
    } catch (clockError) {
      setError(errorText(clockError));
    }
    try {
      await fetchStatus();
    } finally {
      setBusy(false);
    }
  };

  // A sign-out keeps the last error shown, and its button is never disabled.
  const logout = async () => {
    setBusy(true);
    try {
      await invoke('logout');
      await onLogout();
    } catch (logoutError) {
      setError(errorText(logoutError));
    } finally {
      setBusy(false);
    }
  };

  const clockedIn = active === true;
  const appName = textOf(currentApp?.name) || 'Unknown';

  return (
    <main className="pelorin-main">
      <header className="pelorin-header">
        <div className="pelorin-logo">
          <h1 ref={heading} tabIndex={-1}>
            Pelorin
          </h1>
        </div>
        <div className="pelorin-user">
          <span className="user-email">{textOf(authStatus?.email)}</span>
          <button className="logout-btn" onClick={logout}>
            Logout
          </button>
        </div>
      </header>

      <div className="pelorin-date">{formatDate(now)}</div>

      <div className="pelorin-timer-section">
        {clockedIn ? (
          <>
            <div className="timer-display">
              {formatElapsed(workSession.started_at, now)} <span className="timer-unit">h</span>
            </div>
            <div className="timer-subtitle">
              Started at {formatTimeOfDay(workSession.started_at)}
            </div>
            <button
              className="clock-button clock-out"
              onClick={() => clockAction('clock_out')}
              disabled={busy}
              ref={clockButton}
            >
              {busy ? 'Clocking Out...' : 'Clock Out'}
            </button>
          </>
        ) : (
          <>
            <div className="timer-display">{formatClock(now)}</div>
            <div className="timer-subtitle">Ready to start tracking</div>
            <button
              className="clock-button clock-in"
              onClick={() => clockAction('clock_in')}
              disabled={busy || !settled}
              ref={clockButton}
            >
              {busy ? 'Clocking In...' : 'Clock In'}
            </button>
          </>
        )}
      </div>

      {error && (
        <div className="pelorin-error" role="alert">
          {error}
        </div>
      )}

      {clockedIn && (
        <section className="pelorin-activity" aria-label="Activity">
          <div className="activity-item">
            <span className="activity-label">Current App</span>
            <span className="activity-value">{appName}</span>
          </div>
          <div className="activity-item">
            <span className="activity-label">Status</span>
            <span className="activity-value">
              {trackingStatus?.is_paused === true ? 'Paused' : 'Active'}
            </span>
          </div>
        </section>
      )}

      <section className="pelorin-recent" aria-labelledby="recent-sessions-title">
        <h2 id="recent-sessions-title">Recent Sessions</h2>
        {recentSessions.length > 0 ? (
          // It scrolls, so it takes the focus: the keys scroll it then.
          <div
            className="recent-sessions-list"
            role="list"
            aria-labelledby="recent-sessions-title"
            tabIndex={0}
          >
            {recentSessions.slice(0, 3).map((session, index) => (
              <RecentSession key={`${index}:${textOf(session.id)}`} session={session} />
            ))}
          </div>
        ) : (
          <div className="recent-placeholder">No recent sessions to display</div>
        )}
      </section>
    </main>
  );
}
