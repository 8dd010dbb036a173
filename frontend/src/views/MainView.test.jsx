import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../invoke.js';
import { Rejection, callsOf, commandOrder, deferred, scriptCommands } from '../test/commands.js';
import MainView from './MainView.jsx';

vi.mock('../invoke.js', async (importOriginal) => ({
  ...(await importOriginal()),
  invoke: vi.fn(),
}));

// The tests run in America/New_York (UTC-5 in December).
const SIGNED_IN = { is_authenticated: true, email: 'ann@example.com', device_id: 'd-1' };
const INACTIVE = {
  is_active: false,
  started_at: null,
  current_app: 'Pelorin Agent',
  idle_time_seconds: 0,
  is_paused: false,
};
const ACTIVE = { ...INACTIVE, is_active: true, started_at: '2026-12-14T13:00:00+00:00' };
const TRACKING = {
  is_tracking: true,
  is_paused: false,
  current_app: 'Pelorin Agent',
  idle_time_seconds: 0,
};
const TERMINAL = { name: 'Terminal', app_id: 'org.gnome.Terminal', window_title: 'Active Window' };
const NO_SESSIONS = { sessions: [] };
const REFRESH = [
  'get_work_session',
  'get_tracking_status',
  'get_current_app',
  'get_recent_sessions',
];

function session(id, extra = {}) {
  return {
    id,
    date: `Dec ${id}, 2026`,
    started_at: '2026-12-14T13:00:00Z',
    ended_at: '2026-12-14T14:30:00Z',
    duration: 5400,
    ...extra,
  };
}

function script(table = {}) {
  scriptCommands(invoke, {
    get_work_session: [INACTIVE],
    get_tracking_status: [TRACKING],
    get_current_app: [TERMINAL],
    get_recent_sessions: [NO_SESSIONS],
    ...table,
  });
}

let onLogout;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 11, 14, 9, 30, 15));
  invoke.mockReset();
  onLogout = vi.fn();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete document.hidden;
  delete document.visibilityState;
});

const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
async function show(authStatus = SIGNED_IN) {
  const view = render(<MainView authStatus={authStatus} onLogout={onLogout} />);
  await advance(0);
  return view;
}
const textOf = (selector) => document.querySelector(selector)?.textContent;
const all = (selector) => [...document.querySelectorAll(selector)].map((node) => node.textContent);
const clockButton = () => document.querySelector('.clock-button');
const click = (element) => act(async () => fireEvent.click(element));
const refreshes = () => callsOf(invoke, 'get_work_session');

// What WebKit does when the window is hidden, minimised or shown again.
function emulateVisibility(hidden) {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  Object.defineProperty(document, 'visibilityState', {
    configurable: true,
    get: () => (hidden ? 'hidden' : 'visible'),
  });
}
const turn = (hidden) =>
  act(async () => {
    emulateVisibility(hidden);
    document.dispatchEvent(new Event('visibilitychange'));
  });

describe('MainView screen', () => {
  it('not clocked in: the clock, the ready line, an orange Clock In, no activity', async () => {
    script();
    await show();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Pelorin');
    expect(document.querySelector('.pelorin-main .pelorin-header .pelorin-logo h1')).not.toBeNull();
    expect(textOf('.pelorin-user .user-email')).toBe('ann@example.com');
    expect(screen.getByRole('button', { name: 'Logout' })).toHaveClass('logout-btn');
    expect(textOf('.pelorin-date')).toBe('Mon, Dec 14, 2026');
    expect(textOf('.pelorin-timer-section .timer-display')).toBe('09:30');
    expect(textOf('.timer-subtitle')).toBe('Ready to start tracking');
    expect(clockButton()).toHaveTextContent('Clock In');
    expect(clockButton().className).toBe('clock-button clock-in');
    expect(document.querySelector('.pelorin-activity')).toBeNull();
    expect(document.querySelector('.pelorin-error')).toBeNull();
    expect(textOf('.pelorin-recent h2')).toBe('Recent Sessions');
    expect(textOf('.recent-placeholder')).toBe('No recent sessions to display');
  });

  // A click before the view knows would clock in over a running session.
  it.each([
    ['says clocked in', (first) => first.resolve(ACTIVE), ACTIVE, 'Clock Out', 'clock_out'],
    ['says not clocked in', (first) => first.resolve(INACTIVE), INACTIVE, 'Clock In', 'clock_in'],
    ['fails', (first) => first.reject('Not authenticated'), INACTIVE, 'Clock In', 'clock_in'],
  ])(
    'before the first refresh it shows the not-clocked-in state, inert until the refresh %s',
    async (_, settle, later, label, command) => {
      const first = deferred();
      script({ get_work_session: [first, later], clock_in: [null], clock_out: [null] });
      await show();
      expect(clockButton()).toHaveTextContent('Clock In');
      expect(clockButton().className).toBe('clock-button clock-in');
      expect(textOf('.timer-display')).toBe('09:30');
      expect(textOf('.timer-subtitle')).toBe('Ready to start tracking');
      expect(clockButton()).toBeDisabled();
      await click(clockButton());
      expect(callsOf(invoke, 'clock_in')).toBe(0);
      expect(clockButton()).toHaveTextContent('Clock In');

      await act(async () => settle(first));
      expect(clockButton()).toHaveTextContent(label);
      expect(clockButton()).toBeEnabled();
      await click(clockButton());
      expect(commandOrder(invoke).filter((cmd) => cmd.startsWith('clock_'))).toEqual([command]);
    },
  );

  it('clocked in at 8:00, now 9:30:15: the timer, a green Clock Out, the activity', async () => {
    script({ get_work_session: [ACTIVE] });
    await show();
    expect(textOf('.timer-display')).toBe('01:30:15 h');
    expect(textOf('.timer-display .timer-unit')).toBe('h');
    expect(textOf('.timer-subtitle')).toBe('Started at 8:00 AM');
    expect(clockButton()).toHaveTextContent('Clock Out');
    expect(clockButton().className).toBe('clock-button clock-out');
    expect(all('.pelorin-activity .activity-item .activity-label')).toEqual([
      'Current App',
      'Status',
    ]);
    expect(all('.activity-item .activity-value')).toEqual(['Terminal', 'Active']);
  });

  it('the timer, the clock and the date follow the page clock every second', async () => {
    script({ get_work_session: [ACTIVE] });
    await show();
    await advance(1000);
    expect(textOf('.timer-display')).toBe('01:30:16 h');
    // A day on, the clock moved at once (86,400 ticks would cost seconds of renders): the next
    // tick shows the time from the clock, not a count of ticks.
    vi.setSystemTime(Date.now() + 24 * 3600 * 1000 - 1000);
    await advance(1000);
    expect(textOf('.timer-display')).toBe('25:30:16 h');
    expect(textOf('.pelorin-date')).toBe('Tue, Dec 15, 2026');
  });

  it('the 24-hour clock passes midnight as 00:00', async () => {
    vi.setSystemTime(new Date(2026, 11, 14, 23, 59, 30));
    script();
    await show();
    expect(textOf('.timer-display')).toBe('23:59');
    await advance(40000);
    expect(textOf('.timer-display')).toBe('00:00');
    expect(textOf('.pelorin-date')).toBe('Tue, Dec 15, 2026');
  });

  it.each([
    ['no start time', { ...ACTIVE, started_at: null }, '00:00:00 h', 'Started at N/A'],
    [
      'a start in the future',
      { ...ACTIVE, started_at: '2026-12-14T15:00:00Z' },
      '00:00:00 h',
      'Started at 10:00 AM',
    ],
  ])('clocked in with %s', async (_, workSession, timer, subtitle) => {
    script({ get_work_session: [workSession] });
    await show();
    expect(textOf('.timer-display')).toBe(timer);
    expect(textOf('.timer-subtitle')).toBe(subtitle);
  });

  it.each([
    ['null', null, 'Unknown'],
    ['an empty name', { ...TERMINAL, name: '' }, 'Unknown'],
    ['a name that is not a text', { name: { x: 1 } }, 'Unknown'],
  ])('the current application is %s: %s', async (_, app, shown) => {
    script({ get_work_session: [ACTIVE], get_current_app: [app] });
    await show();
    expect(all('.activity-value')[0]).toBe(shown);
  });

  it('shows Paused while the tracking status says so', async () => {
    script({ get_work_session: [ACTIVE], get_tracking_status: [{ ...TRACKING, is_paused: true }] });
    await show();
    expect(all('.activity-value')[1]).toBe('Paused');
  });

  it('lists the first three recent sessions in the order received', async () => {
    script({
      get_recent_sessions: [
        {
          sessions: [
            session(5, { date: '2026-12-14' }),
            session(4, { ended_at: null, duration: 3725.5 }),
            session(3, { ended_at: '' }),
            session(2),
            session(1),
          ],
        },
      ],
    });
    await show();
    const items = [...document.querySelectorAll('.recent-sessions-list > .recent-session-item')];
    expect(items).toHaveLength(3);
    expect(items.map((item) => item.querySelector('.session-date').textContent)).toEqual([
      '2026-12-14',
      'Dec 4, 2026',
      'Dec 3, 2026',
    ]);
    const rows = (item, selector) =>
      [...item.querySelectorAll(`.session-details .${selector} > span`)].map((s) => s.textContent);
    for (const item of items)
      expect(rows(item, 'session-times')).toEqual(['Clock In', 'Clock Out', '']);
    expect(items.map((item) => rows(item, 'session-values'))).toEqual([
      ['8:00 AM', '9:30 AM', '01:30:00 h'],
      ['8:00 AM', '---', '01:02:05 h'],
      ['8:00 AM', '---', '01:30:00 h'],
    ]);
    expect(items[0].querySelector('.session-duration')).toHaveTextContent('01:30:00 h');
    expect(document.querySelector('.recent-placeholder')).toBeNull();
  });

  it.each([
    ['an empty list', NO_SESSIONS, 0],
    ['no sessions key', {}, 1],
    ['sessions null', { sessions: null }, 1],
    ['a null answer', null, 1],
    ['a list answer', [session(9)], 1],
    ['sessions that are not a list', { sessions: 'oops' }, 0],
    ['entries that are not objects', { sessions: [null, 7, 'x', [1]] }, 0],
  ])('a later sessions answer with %s', async (_, answer, kept) => {
    script({
      get_recent_sessions: [{ sessions: [session(1)] }, { sessions: [session(1)] }, answer],
    });
    await show();
    expect(document.querySelectorAll('.recent-session-item')).toHaveLength(1);
    await advance(10000);
    expect(document.querySelectorAll('.recent-session-item')).toHaveLength(kept);
    if (!kept) expect(textOf('.recent-placeholder')).toBe('No recent sessions to display');
  });

  it('an entry with odd fields shows what it can', async () => {
    script({
      get_recent_sessions: [
        { sessions: [{ id: { a: 1 }, date: { b: 2 }, started_at: 'soon', duration: 'long' }, {}] },
      ],
    });
    await show();
    const items = [...document.querySelectorAll('.recent-session-item')];
    expect(items).toHaveLength(2);
    expect(items[0].querySelector('.session-date').textContent).toBe('');
    expect(all('.session-values > span').slice(0, 3)).toEqual([
      'Invalid Date',
      '---',
      '00:00:00 h',
    ]);
    expect(all('.session-values > span').slice(3)).toEqual(['N/A', '---', '00:00:00 h']);
  });
});

describe('MainView refreshes', () => {
  it('asks the four commands together, twice at first since is_active becomes known', async () => {
    script();
    await show();
    expect(commandOrder(invoke)).toEqual([...REFRESH, ...REFRESH]);
    expect(invoke.mock.calls.every((call) => call.length === 1)).toBe(true);
  });

  it('refreshes every 10 s while signed in, polls the application every 3 s while active', async () => {
    script({ get_work_session: [ACTIVE] });
    await show();
    invoke.mockClear();
    await advance(9000);
    expect(commandOrder(invoke)).toEqual(['get_current_app', 'get_current_app', 'get_current_app']);
    await advance(1000);
    expect(commandOrder(invoke).slice(3)).toEqual(REFRESH);
    await advance(20000);
    expect(refreshes()).toBe(3);
    // Ten polls in 30 s, and one in each of the three refreshes.
    expect(callsOf(invoke, 'get_current_app')).toBe(10 + 3);
  });

  it('does not poll the application while not clocked in', async () => {
    script();
    await show();
    invoke.mockClear();
    await advance(30000);
    expect(callsOf(invoke, 'get_current_app')).toBe(3);
    expect(refreshes()).toBe(3);
  });

  it('refreshes only once, at start, while not signed in', async () => {
    script({ get_work_session: [ACTIVE] });
    await show({ is_authenticated: false, email: null, device_id: null });
    expect(refreshes()).toBe(2);
    await advance(60000);
    expect(refreshes()).toBe(2);
    expect(callsOf(invoke, 'get_current_app')).toBe(2);
  });

  it('restarts its timers when is_active changes', async () => {
    script({ get_work_session: [INACTIVE, INACTIVE, ACTIVE] });
    await show();
    await advance(4000);
    invoke.mockClear();
    // Clocked in at 4 s: an immediate refresh, then the application at 7 s and the refresh at 14 s.
    scriptCommands(invoke, {
      clock_in: [null],
      get_work_session: [ACTIVE],
      get_tracking_status: [TRACKING],
      get_current_app: [TERMINAL],
      get_recent_sessions: [NO_SESSIONS],
    });
    await click(clockButton());
    expect(commandOrder(invoke)).toEqual(['clock_in', ...REFRESH, ...REFRESH]);
    invoke.mockClear();
    await advance(2999);
    expect(invoke).not.toHaveBeenCalled();
    await advance(1);
    expect(commandOrder(invoke)).toEqual(['get_current_app']);
    await advance(6000);
    expect(refreshes()).toBe(0);
    await advance(1000);
    expect(refreshes()).toBe(1);
  });

  it('restarts its timers when is_authenticated changes', async () => {
    script();
    const view = await show({ is_authenticated: false });
    await advance(5000);
    invoke.mockClear();
    view.rerender(<MainView authStatus={SIGNED_IN} onLogout={onLogout} />);
    await advance(0);
    expect(refreshes()).toBe(1);
    await advance(9999);
    expect(refreshes()).toBe(1);
    await advance(1);
    expect(refreshes()).toBe(2);
  });

  it('keeps all four answers out when one of them is refused', async () => {
    script({
      get_work_session: [INACTIVE, INACTIVE, ACTIVE],
      get_current_app: [TERMINAL, TERMINAL, { ...TERMINAL, name: 'Firefox' }],
      get_recent_sessions: [
        NO_SESSIONS,
        NO_SESSIONS,
        new Rejection('Not authenticated'),
        { sessions: [session(1)] },
      ],
    });
    await show();
    await advance(10000);
    expect(console.error).toHaveBeenCalledWith('Failed to fetch status:', 'Not authenticated');
    expect(clockButton()).toHaveTextContent('Clock In');
    expect(document.querySelector('.recent-placeholder')).not.toBeNull();
    await advance(10000);
    expect(clockButton()).toHaveTextContent('Clock Out');
    expect(document.querySelectorAll('.recent-session-item')).toHaveLength(1);
    expect(all('.activity-value')[0]).toBe('Firefox');
  });

  it('a refused application poll keeps the last name', async () => {
    script({
      get_work_session: [ACTIVE],
      get_current_app: [TERMINAL, TERMINAL, new Rejection('osascript failed')],
    });
    await show();
    await advance(3000);
    expect(console.error).toHaveBeenCalledWith('Failed to get current app:', 'osascript failed');
    expect(all('.activity-value')[0]).toBe('Terminal');
  });

  it('stores answers in the order they arrive', async () => {
    const slow = deferred();
    script({
      get_work_session: [ACTIVE],
      get_current_app: [TERMINAL, TERMINAL, slow, { ...TERMINAL, name: 'Firefox' }],
    });
    await show();
    await advance(6000);
    expect(all('.activity-value')[0]).toBe('Firefox');
    await act(async () => slow.resolve({ ...TERMINAL, name: 'Editor' }));
    expect(all('.activity-value')[0]).toBe('Editor');
  });

  it('stops its timers when it is left', async () => {
    script({ get_work_session: [ACTIVE] });
    const view = await show();
    view.unmount();
    invoke.mockClear();
    await advance(60000);
    expect(invoke).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('MainView actions', () => {
  it.each([
    ['Clock In', 'clock_in', INACTIVE, 'Clocking In...', ACTIVE, 'Clock Out'],
    ['Clock Out', 'clock_out', ACTIVE, 'Clocking Out...', INACTIVE, 'Clock In'],
  ])(
    '%s: busy, then a refresh decides what shows',
    async (label, command, before, busyText, after, then) => {
      const action = deferred();
      script({ [command]: [action], get_work_session: [before, before, after] });
      await show();
      invoke.mockClear();
      await click(screen.getByRole('button', { name: label }));
      expect(clockButton()).toHaveTextContent(busyText);
      expect(clockButton()).toBeDisabled();
      expect(screen.getByRole('button', { name: 'Logout' })).toBeEnabled();
      await act(async () => action.resolve(null));
      expect(commandOrder(invoke).slice(0, 5)).toEqual([command, ...REFRESH]);
      expect(invoke.mock.calls[0]).toEqual([command]);
      expect(clockButton()).toHaveTextContent(then);
      expect(clockButton()).toBeEnabled();
    },
  );

  it('stays busy until the refresh after the action has come back', async () => {
    const refresh = deferred();
    script({ clock_in: [null], get_work_session: [INACTIVE, INACTIVE, refresh] });
    await show();
    await click(clockButton());
    expect(clockButton()).toHaveTextContent('Clocking In...');
    await act(async () => refresh.resolve(INACTIVE));
    expect(clockButton()).toHaveTextContent('Clock In');
    expect(clockButton()).toBeEnabled();
  });

  it('stays not clocked in while the backend does not list the new session yet', async () => {
    script({ clock_in: [null], get_work_session: [INACTIVE, INACTIVE, INACTIVE, ACTIVE] });
    await show();
    await click(clockButton());
    expect(clockButton()).toHaveTextContent('Clock In');
    await advance(10000);
    expect(clockButton()).toHaveTextContent('Clock Out');
  });

  // The refresh after a failure too: a clock-out the backend did not get has ended the day here.
  it.each([
    ['clock_in', [INACTIVE], 'Not authenticated. Please login first.', 'Clock In'],
    ['clock_out', [ACTIVE], 'Clock out failed: 400 Bad Request', 'Clock Out'],
    ['clock_out', [ACTIVE, ACTIVE, INACTIVE], 'Network error: Connection refused', 'Clock In'],
  ])(
    'a refused %s shows its text until the next clock action (%#)',
    async (command, states, text, label) => {
      script({
        clock_in: [null],
        clock_out: [null],
        [command]: [new Rejection(text), null],
        get_work_session: states,
      });
      await show();
      invoke.mockClear();
      await click(clockButton());
      expect(commandOrder(invoke).slice(0, 5)).toEqual([command, ...REFRESH]);
      expect(textOf('.pelorin-error')).toBe(text);
      expect(clockButton()).toHaveTextContent(label);
      expect(clockButton()).toBeEnabled();
      await click(clockButton());
      expect(document.querySelector('.pelorin-error')).toBeNull();
    },
  );

  it('a rejection that is not a text still shows as text', async () => {
    script({ clock_in: [new Rejection(new Error('Bridge gone'))] });
    await show();
    await click(clockButton());
    expect(textOf('.pelorin-error')).toBe('Bridge gone');
  });

  it('Logout: busy, then onLogout; the button itself stays usable', async () => {
    const logout = deferred();
    const left = deferred();
    onLogout.mockReturnValue(left.promise);
    script({ logout: [logout] });
    await show();
    invoke.mockClear();
    const button = screen.getByRole('button', { name: 'Logout' });
    await click(button);
    expect(invoke.mock.calls).toEqual([['logout']]);
    expect(button).toBeEnabled();
    expect(clockButton()).toBeDisabled();
    expect(clockButton()).toHaveTextContent('Clocking In...');
    await act(async () => logout.resolve(null));
    expect(onLogout).toHaveBeenCalledTimes(1);
    expect(onLogout).toHaveBeenCalledWith();
    expect(clockButton()).toBeDisabled();
    await act(async () => left.resolve());
    expect(clockButton()).toBeEnabled();
  });

  it('a refused Logout shows its text and does not clear an earlier error', async () => {
    script({
      clock_in: [new Rejection('Clock in failed: offline')],
      logout: [new Rejection('Logout failed')],
    });
    await show();
    await click(clockButton());
    await click(screen.getByRole('button', { name: 'Logout' }));
    expect(textOf('.pelorin-error')).toBe('Logout failed');
    expect(onLogout).not.toHaveBeenCalled();
    script({ clock_in: [new Rejection('Clock in failed: offline')], logout: [deferred()] });
    await click(clockButton());
    await click(screen.getByRole('button', { name: 'Logout' }));
    expect(textOf('.pelorin-error')).toBe('Clock in failed: offline');
  });
});

describe('MainView while the page is hidden', () => {
  it.each([
    ['clocked in', ACTIVE, ['get_current_app']],
    ['not clocked in', INACTIVE, []],
  ])(
    '%s: no call while hidden, a refresh at once when shown, then the periods again',
    async (_, state, poll) => {
      script({ get_work_session: [state] });
      await show();
      await advance(1500);
      invoke.mockClear();
      await turn(true);
      const shownAtHiding = textOf('.timer-display');
      await advance(3600 * 1000);
      expect(invoke).not.toHaveBeenCalled();
      expect(vi.getTimerCount()).toBe(0);
      expect(textOf('.timer-display')).toBe(shownAtHiding);

      await turn(false);
      expect(commandOrder(invoke)).toEqual(REFRESH);
      // The clock is renewed at once, not a second later.
      expect(textOf('.timer-display')).toBe(state.is_active ? '02:30:16 h' : '10:30');
      invoke.mockClear();
      await advance(2999);
      expect(invoke).not.toHaveBeenCalled();
      await advance(1);
      expect(commandOrder(invoke)).toEqual(poll);
      await advance(6999);
      expect(refreshes()).toBe(0);
      await advance(1);
      expect(refreshes()).toBe(1);
      expect(textOf('.timer-display')).toBe(state.is_active ? '02:30:26 h' : '10:30');
    },
  );

  it('a view first shown on a hidden page waits, then starts as if first shown', async () => {
    emulateVisibility(true);
    script({ get_work_session: [ACTIVE] });
    await show();
    await advance(60000);
    expect(invoke).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
    await turn(false);
    expect(commandOrder(invoke)).toEqual([...REFRESH, ...REFRESH]);
    expect(textOf('.timer-display')).toBe('01:31:15 h');
  });

  it('hidden and shown again many times keeps one set of timers', async () => {
    script({ get_work_session: [ACTIVE] });
    await show();
    for (let round = 0; round < 5; round += 1) {
      await turn(true);
      await advance(500);
      await turn(false);
      await advance(500);
    }
    expect(vi.getTimerCount()).toBe(3);
    invoke.mockClear();
    await advance(30000);
    expect(refreshes()).toBe(3);
    expect(callsOf(invoke, 'get_current_app')).toBe(10 + 3);
  });

  it('a visibilitychange that changes nothing restarts nothing', async () => {
    script({ get_work_session: [ACTIVE] });
    await show();
    await advance(2000);
    invoke.mockClear();
    await turn(false);
    expect(invoke).not.toHaveBeenCalled();
    await advance(1000);
    expect(commandOrder(invoke)).toEqual(['get_current_app']);
    await turn(true);
    await turn(true);
    invoke.mockClear();
    await advance(20000);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('an answer that comes back while hidden is still shown', async () => {
    const slow = deferred();
    script({ get_work_session: [ACTIVE], get_current_app: [TERMINAL, TERMINAL, slow] });
    await show();
    await advance(3000);
    await turn(true);
    await act(async () => slow.resolve({ ...TERMINAL, name: 'Editor' }));
    expect(all('.activity-value')[0]).toBe('Editor');
  });

  it('left while hidden, it leaves no timer and no listener behind', async () => {
    const added = vi.spyOn(document, 'addEventListener');
    const removed = vi.spyOn(document, 'removeEventListener');
    script({ get_work_session: [ACTIVE] });
    const view = await show();
    await turn(true);
    view.unmount();
    invoke.mockClear();
    await turn(false);
    await advance(60000);
    expect(invoke).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
    const listeners = (spy) =>
      spy.mock.calls.filter(([type]) => type === 'visibilitychange').map(([, fn]) => fn);
    expect(listeners(added)).toHaveLength(1);
    expect(listeners(removed)).toEqual(listeners(added));
  });
});
