// Runs inside the page before its scripts: a stand-in for the native core behind the bridge the
// page posts to, with a small state of its own. Serialised by the browser driver, so it refers to
// nothing outside itself. `held` names commands whose first call waits from the start, and
// `failing` maps commands to the error of their first call.
export function installStubCore({ held = [], failing = {}, ...initial }) {
  const core = {
    signedIn: false,
    email: null,
    password: 'secret',
    consent: false,
    granted: false,
    grantOnRequest: true,
    clockedIn: false,
    startedAt: null,
    backendAway: false,
    clockOutQueued: false,
    app: { name: 'Terminal', app_id: 'org.gnome.Terminal', window_title: 'Active Window' },
    sessions: [],
    ...initial,
    calls: [],
    holds: {},
    failures: {},
  };

  // `hold(cmd)` makes the next call of cmd wait for `release(cmd)`.
  core.hold = (cmd) => {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    core.holds[cmd] = { gate, release };
  };
  core.release = (cmd) => {
    core.holds[cmd]?.release();
    delete core.holds[cmd];
  };
  core.failNext = (cmd, error) => {
    core.failures[cmd] = error;
  };
  held.forEach(core.hold);
  Object.assign(core.failures, failing);

  const auth = () =>
    core.signedIn
      ? { is_authenticated: true, email: core.email, device_id: 'device-1' }
      : { is_authenticated: false, email: null, device_id: null };

  const handlers = {
    get_auth_status: auth,
    login: ({ request }) => {
      if (request.password !== core.password) {
        throw 'Login failed (401 Unauthorized): Invalid email or password. Please check your credentials.';
      }
      core.signedIn = true;
      core.email = request.email;
      return auth();
    },
    start_background_services: () => null,
    logout: () => {
      core.signedIn = false;
      core.email = null;
      return null;
    },
    get_consent_status: () => ({
      accepted: core.consent,
      accepted_at: core.consent ? '2026-12-14T08:00:00+00:00' : null,
      version: '1.0.0',
    }),
    accept_consent: ({ version }) => {
      core.consent = version === '1.0.0';
      return null;
    },
    get_permissions_status: () => ({ screen_recording: core.granted, accessibility: true }),
    request_permissions: () => {
      core.granted = core.grantOnRequest;
      return null;
    },
    // The core's own record of a day's end that the backend has not had decides.
    get_work_session: () => ({
      is_active: core.clockedIn && !core.clockOutQueued,
      started_at: core.clockedIn && !core.clockOutQueued ? core.startedAt : null,
      current_app: 'Pelorin Agent',
      idle_time_seconds: 0,
      is_paused: false,
    }),
    get_tracking_status: () => ({
      is_tracking: core.signedIn,
      is_paused: false,
      current_app: 'Pelorin Agent',
      idle_time_seconds: 0,
    }),
    get_current_app: () => core.app,
    get_recent_sessions: () => ({ sessions: core.sessions }),
    clock_in: () => {
      if (core.clockOutQueued && core.backendAway) throw 'Network error: Connection refused';
      core.clockOutQueued = false;
      core.clockedIn = true;
      core.startedAt = new Date().toISOString();
      return null;
    },
    clock_out: () => {
      // The backend keeps the day open; the core keeps the clock-out for later.
      if (core.backendAway) {
        core.clockOutQueued = true;
        throw 'Network error: Connection refused';
      }
      const end = new Date();
      core.sessions = [
        {
          id: `s${core.sessions.length + 1}`,
          date: end.toDateString(),
          started_at: core.startedAt,
          ended_at: end.toISOString(),
          duration: (end - new Date(core.startedAt)) / 1000,
        },
        ...core.sessions,
      ];
      core.clockedIn = false;
      core.startedAt = null;
      return null;
    },
  };

  async function postMessage(message) {
    const { cmd, args } = message;
    core.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const held = core.holds[cmd];
    if (held && !held.taken) {
      held.taken = true;
      await held.gate;
    }
    if (cmd in core.failures) {
      const error = core.failures[cmd];
      delete core.failures[cmd];
      return JSON.stringify({ ok: false, error });
    }
    const handler = handlers[cmd];
    if (!handler) return JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
    try {
      return JSON.stringify({ ok: true, value: handler(args) });
    } catch (error) {
      return JSON.stringify({ ok: false, error: String(error) });
    }
  }

  window.__core = core;
  window.webkit = { messageHandlers: { pelorin: { postMessage } } };
}

// Runs inside the page before its scripts: notes every use of the browser's network and storage
// interfaces, which the page must never touch, and everything its policy refused.
export function installGuards() {
  const uses = [];
  window.__forbidden = uses;
  const note = (what) => uses.push(what);
  document.addEventListener('securitypolicyviolation', (event) =>
    note(`refused by the policy: ${event.effectiveDirective} ${event.blockedURI}`),
  );
  const wrap = (owner, name, what) => {
    const original = owner?.[name];
    if (typeof original !== 'function') return;
    owner[name] = function guarded(...args) {
      note(what);
      return original.apply(this, args);
    };
  };
  wrap(window, 'fetch', 'fetch');
  wrap(XMLHttpRequest.prototype, 'open', 'XMLHttpRequest');
  wrap(navigator, 'sendBeacon', 'sendBeacon');
  wrap(Storage.prototype, 'setItem', 'Storage.setItem');
  wrap(IDBFactory.prototype, 'open', 'indexedDB.open');
  wrap(window.caches, 'open', 'caches.open');
  wrap(navigator.serviceWorker, 'register', 'serviceWorker.register');
  for (const name of ['WebSocket', 'EventSource']) {
    const Original = window[name];
    window[name] = function guarded(...args) {
      note(name);
      return new Original(...args);
    };
  }
  const cookie = Object.getOwnPropertyDescriptor(Document.prototype, 'cookie');
  Object.defineProperty(document, 'cookie', {
    get: () => cookie.get.call(document),
    set: (value) => {
      note('document.cookie');
      cookie.set.call(document, value);
    },
  });
}
