import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../invoke.js';
import { Rejection, callsOf, deferred, scriptCommands } from '../test/commands.js';
import RootView from './RootView.jsx';

vi.mock('../invoke.js', () => ({ invoke: vi.fn() }));

// Stand-ins for the views the root chooses between: each shows its name and the inputs it got,
// and offers its callbacks as buttons.
vi.mock('./LoginForm.jsx', async () => {
  const { stub } = await import('../test/view-stub.jsx');
  return { default: stub('LoginForm') };
});
vi.mock('./ConsentWizard.jsx', async () => {
  const { stub } = await import('../test/view-stub.jsx');
  return { default: stub('ConsentWizard') };
});
vi.mock('./PermissionsSetup.jsx', async () => {
  const { stub } = await import('../test/view-stub.jsx');
  return { default: stub('PermissionsSetup') };
});
vi.mock('./MainView.jsx', async () => {
  const { stub } = await import('../test/view-stub.jsx');
  return { default: stub('MainView') };
});

const SIGNED_IN = { is_authenticated: true, email: 'ann@example.com' };
const SIGNED_OUT = { is_authenticated: false, email: null };
const ACCEPTED = { accepted: true, version: '1.0.0' };
const NOT_ACCEPTED = { accepted: false, version: null };
const GRANTED = { screen_recording: true, accessibility: true };
const DENIED = { screen_recording: false, accessibility: false };

function script(table) {
  scriptCommands(invoke, table);
}
function calls(cmd) {
  return callsOf(invoke, cmd);
}

beforeEach(() => {
  invoke.mockReset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const shown = (name) => screen.findByTestId(name);
const inputOf = (name) => JSON.parse(screen.getByTestId(name).dataset.props);
const grantedButton = () =>
  screen.getByRole('button', { name: 'PermissionsSetup onPermissionsGranted' });

describe('RootView stages', () => {
  it('shows the loading screen and asks both statuses together', async () => {
    const auth = deferred();
    const consent = deferred();
    script({ get_auth_status: [auth], get_consent_status: [consent] });
    render(<RootView />);

    expect(screen.getByText('Loading Pelorin Agent...')).toBeInTheDocument();
    expect(document.querySelector('.loading-container .loading-spinner')).not.toBeNull();
    expect(calls('get_auth_status')).toBe(1);
    expect(calls('get_consent_status')).toBe(1);

    await act(async () => auth.resolve(SIGNED_OUT));
    expect(screen.getByText('Loading Pelorin Agent...')).toBeInTheDocument();
    await act(async () => consent.resolve(NOT_ACCEPTED));
    expect(await shown('LoginForm')).toBeInTheDocument();
  });

  it.each([
    ['not signed in', SIGNED_OUT, ACCEPTED, 'LoginForm'],
    ['a status without is_authenticated', {}, ACCEPTED, 'LoginForm'],
    ['consent not accepted', SIGNED_IN, NOT_ACCEPTED, 'ConsentWizard'],
    ['a consent status without accepted', SIGNED_IN, {}, 'ConsentWizard'],
  ])('%s: shows %s without a permission check', async (_, auth, consent, view) => {
    script({
      get_auth_status: [auth],
      get_consent_status: [consent],
      get_permissions_status: [GRANTED],
    });
    render(<RootView />);
    expect(await shown(view)).toBeInTheDocument();
    expect(calls('get_permissions_status')).toBe(0);
  });

  it.each([
    ['granted', GRANTED, 'MainView'],
    ['not granted', DENIED, 'PermissionsSetup'],
    ['rejected', new Rejection('no answer'), 'PermissionsSetup'],
  ])('signed in and consented, permission check %s: shows %s', async (_, permissions, view) => {
    script({
      get_auth_status: [SIGNED_IN],
      get_consent_status: [ACCEPTED],
      get_permissions_status: [permissions],
    });
    render(<RootView />);
    expect(await shown(view)).toBeInTheDocument();
    expect(calls('get_permissions_status')).toBe(1);
  });

  it('shows the permission-check screen until the permission status arrives', async () => {
    const permissions = deferred();
    script({
      get_auth_status: [SIGNED_IN],
      get_consent_status: [ACCEPTED],
      get_permissions_status: [permissions],
    });
    render(<RootView />);
    expect(await screen.findByText('Checking system permissions...')).toBeInTheDocument();
    await act(async () => permissions.resolve(GRANTED));
    expect(inputOf('MainView')).toEqual({ authStatus: SIGNED_IN });
  });

  it('counts a rejected permission check as not granted', async () => {
    script({
      get_auth_status: [SIGNED_IN],
      get_consent_status: [ACCEPTED],
      get_permissions_status: [new Rejection('boom')],
    });
    render(<RootView />);
    await shown('PermissionsSetup');
    expect(inputOf('PermissionsSetup')).toEqual({ permissionsStatus: DENIED });
    expect(console.error).toHaveBeenCalledWith('Failed to check permissions:', 'boom');
  });

  it.each([
    ['the authentication status', new Rejection('down'), NOT_ACCEPTED],
    ['the consent status', SIGNED_IN, new Rejection('down')],
  ])('a failed check of %s at start leaves the sign-in form', async (_, auth, consent) => {
    script({ get_auth_status: [auth], get_consent_status: [consent] });
    render(<RootView />);
    expect(await shown('LoginForm')).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith('Failed to check status:', 'down');
    expect(calls('get_permissions_status')).toBe(0);
  });
});

describe('RootView callbacks', () => {
  it('onLogin and onConsent show loading and check again, as on a first run', async () => {
    const secondAuth = deferred();
    script({
      get_auth_status: [SIGNED_OUT, secondAuth, SIGNED_IN],
      get_consent_status: [NOT_ACCEPTED, NOT_ACCEPTED, ACCEPTED],
      get_permissions_status: [DENIED, GRANTED],
    });
    render(<RootView />);

    fireEvent.click(await screen.findByRole('button', { name: 'LoginForm onLogin' }));
    expect(screen.getByText('Loading Pelorin Agent...')).toBeInTheDocument();
    await act(async () => secondAuth.resolve(SIGNED_IN));

    fireEvent.click(await screen.findByRole('button', { name: 'ConsentWizard onConsent' }));
    expect(screen.getByText('Loading Pelorin Agent...')).toBeInTheDocument();

    await shown('PermissionsSetup');
    await act(async () => fireEvent.click(grantedButton()));
    expect(inputOf('MainView')).toEqual({ authStatus: SIGNED_IN });
    expect(calls('get_auth_status')).toBe(3);
    expect(calls('get_permissions_status')).toBe(2);
  });

  it('a failed check after onConsent keeps the records it had', async () => {
    script({
      get_auth_status: [SIGNED_IN, new Rejection('offline')],
      get_consent_status: [NOT_ACCEPTED, ACCEPTED],
    });
    render(<RootView />);
    fireEvent.click(await screen.findByRole('button', { name: 'ConsentWizard onConsent' }));
    expect(await shown('ConsentWizard')).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith('Failed to check status:', 'offline');
  });

  it('a failed re-check after onPermissionsGranted leaves the set-up shown', async () => {
    script({
      get_auth_status: [SIGNED_IN],
      get_consent_status: [ACCEPTED],
      get_permissions_status: [DENIED, new Rejection('gone'), GRANTED],
    });
    render(<RootView />);
    await shown('PermissionsSetup');
    await act(async () => fireEvent.click(grantedButton()));
    expect(screen.getByTestId('PermissionsSetup').dataset.rejection).toBe('gone');
    expect(inputOf('PermissionsSetup')).toEqual({ permissionsStatus: DENIED });
  });

  it('onLogout forgets every record before checking again', async () => {
    script({
      get_auth_status: [SIGNED_IN, new Rejection('offline')],
      get_consent_status: [ACCEPTED],
      get_permissions_status: [GRANTED],
    });
    render(<RootView />);
    fireEvent.click(await screen.findByRole('button', { name: 'MainView onLogout' }));
    expect(screen.getByText('Loading Pelorin Agent...')).toBeInTheDocument();
    expect(await shown('LoginForm')).toBeInTheDocument();
  });

  it('after a sign-out and a new sign-in the permission is checked again', async () => {
    script({
      get_auth_status: [SIGNED_IN, SIGNED_OUT, SIGNED_IN],
      get_consent_status: [ACCEPTED],
      get_permissions_status: [GRANTED, DENIED],
    });
    render(<RootView />);
    fireEvent.click(await screen.findByRole('button', { name: 'MainView onLogout' }));
    fireEvent.click(await screen.findByRole('button', { name: 'LoginForm onLogin' }));
    expect(await shown('PermissionsSetup')).toBeInTheDocument();
    expect(calls('get_permissions_status')).toBe(2);
  });
});
