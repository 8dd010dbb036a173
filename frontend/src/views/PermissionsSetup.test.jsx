import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../invoke.js';
import { Rejection, deferred, scriptCommands } from '../test/commands.js';
import PermissionsSetup from './PermissionsSetup.jsx';

vi.mock('../invoke.js', async (importOriginal) => ({
  ...(await importOriginal()),
  invoke: vi.fn(),
}));

const DENIED = { screen_recording: false, accessibility: true };
const GRANTED = { screen_recording: true, accessibility: true };

let onPermissionsGranted;
beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockReset();
  onPermissionsGranted = vi.fn().mockResolvedValue(undefined);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const textOf = (selector) => document.querySelector(selector)?.textContent;
const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const enable = () =>
  act(async () => fireEvent.click(screen.getByRole('button', { name: 'Enable Work Tracking' })));
// The heading as a whole: its emoji stands in an element of its own, hidden from readers.
const headingIs = (text) => document.querySelector('.permissions-header h1')?.textContent === text;
const setUpShown = () => headingIs('🔐 Final Setup Step');
const deniedShown = () => headingIs('⚠️ Permissions Required');
const spinnerShown = () => document.querySelector('.requesting-permissions') !== null;

describe('PermissionsSetup screens', () => {
  it('the set-up screen', () => {
    render(
      <PermissionsSetup permissionsStatus={DENIED} onPermissionsGranted={onPermissionsGranted} />,
    );
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('🔐 Final Setup Step');
    expect(textOf('.permissions-header p')).toBe(
      "Great! You're logged in. Now let's enable work tracking permissions.",
    );
    expect(textOf('.permissions-explanation .permission-preview .permission-icon')).toBe('📺');
    expect(textOf('.permission-text h2')).toBe('What happens next:');
    expect(textOf('.permission-text p')).toBe(
      'macOS will ask you to allow Pelorin to record your screen for work tracking. After ' +
        "granting permissions, you'll need to restart the app once and then you're all set!",
    );
    expect(textOf('.permission-text p strong')).toBe("you'll need to restart the app once");
    expect(textOf('.permissions-benefits h2')).toBe('✅ Once complete, Pelorin will:');
    expect(
      [...document.querySelectorAll('.permissions-benefits li')].map((li) => li.textContent),
    ).toEqual([
      'Automatically track your work sessions',
      'Monitor application usage for insights',
      'Take screenshots when requested',
      'Remember your login (no need to re-enter credentials)',
    ]);
    const button = screen.getByRole('button');
    expect(button).toHaveTextContent('Enable Work Tracking');
    expect(button.className).toBe('request-permissions-button primary large');
    expect(button.closest('.permissions-actions')).not.toBeNull();
    expect(textOf('.permissions-footer')).toBe(
      '🔒 After granting permissions, restart Pelorin to complete setup',
    );
    expect(document.querySelector('.permissions-container > .permissions-helper')).not.toBeNull();
  });

  it('the denied screen', async () => {
    scriptCommands(invoke, { request_permissions: [null] });
    render(
      <PermissionsSetup permissionsStatus={DENIED} onPermissionsGranted={onPermissionsGranted} />,
    );
    await enable();
    await advance(2000);
    const heading = screen.getByRole('heading', { level: 1 });
    expect(heading).toHaveTextContent('⚠️ Permissions Required');
    expect(textOf('.permissions-header p')).toBe(
      'Pelorin cannot function without screen recording permission',
    );
    expect(textOf('.permissions-blocked .permission-status .permission-icon')).toBe('❌');
    expect(textOf('.permission-status h2')).toBe('Screen Recording: Denied');
    expect(textOf('.permission-status p')).toBe('This permission is required for Pelorin to work');
    expect(textOf('.permissions-instructions h2')).toBe('To enable Pelorin:');
    const steps = [...document.querySelectorAll('.permissions-instructions ol > li')];
    expect(steps.map((li) => li.textContent)).toEqual([
      'Open System Preferences → Security & Privacy',
      'Click the Privacy tab',
      'Select Screen Recording from the list',
      'Check the box next to Pelorin Agent',
      'Restart Pelorin Agent',
    ]);
    expect(steps.map((li) => [...li.querySelectorAll('strong')].map((b) => b.textContent))).toEqual(
      [
        ['System Preferences', 'Security & Privacy'],
        ['Privacy'],
        ['Screen Recording'],
        ['Pelorin Agent'],
        [],
      ],
    );
    const button = screen.getByRole('button');
    expect(button).toHaveTextContent('Try Permission Setup Again');
    expect(button.className).toBe('request-permissions-button secondary');
    expect(textOf('.permissions-footer')).toBe(
      '🔒 Pelorin requires these permissions to track work activity securely',
    );
  });
});

describe('PermissionsSetup request', () => {
  it('spins for 2 s after the request, then denies, and re-checks 1 s later', async () => {
    const request = deferred();
    scriptCommands(invoke, { request_permissions: [request] });
    render(
      <PermissionsSetup permissionsStatus={DENIED} onPermissionsGranted={onPermissionsGranted} />,
    );
    await enable();
    expect(invoke.mock.calls).toEqual([['request_permissions']]);
    expect(spinnerShown()).toBe(true);
    expect(textOf('.requesting-permissions p')).toBe(
      'Grant permissions when macOS asks, then restart the app',
    );
    expect(document.querySelector('.requesting-permissions .spinner')).not.toBeNull();
    expect(screen.queryByRole('button')).toBeNull();

    // The waits start only when the request has come back.
    await advance(5000);
    expect(spinnerShown()).toBe(true);
    await act(async () => request.resolve(null));
    await advance(1999);
    expect(spinnerShown()).toBe(true);
    await advance(1);
    expect(spinnerShown()).toBe(false);
    expect(deniedShown()).toBe(true);
    await advance(999);
    expect(onPermissionsGranted).not.toHaveBeenCalled();
    await advance(1);
    expect(onPermissionsGranted).toHaveBeenCalledTimes(1);
    expect(onPermissionsGranted).toHaveBeenCalledWith();
    expect(deniedShown()).toBe(true);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('shows the set-up screen, not the denied one, once the permission is granted', async () => {
    scriptCommands(invoke, { request_permissions: [null] });
    const { rerender } = render(
      <PermissionsSetup permissionsStatus={DENIED} onPermissionsGranted={onPermissionsGranted} />,
    );
    await enable();
    rerender(
      <PermissionsSetup permissionsStatus={GRANTED} onPermissionsGranted={onPermissionsGranted} />,
    );
    await advance(3000);
    expect(setUpShown()).toBe(true);
    expect(onPermissionsGranted).toHaveBeenCalledTimes(1);
  });

  it('a failed request goes to the denied screen at once and asks nothing more', async () => {
    scriptCommands(invoke, { request_permissions: [new Rejection('Request failed')] });
    render(
      <PermissionsSetup permissionsStatus={DENIED} onPermissionsGranted={onPermissionsGranted} />,
    );
    await enable();
    expect(console.error).toHaveBeenCalledWith('Failed to request permissions:', 'Request failed');
    expect(deniedShown()).toBe(true);
    await advance(10000);
    expect(onPermissionsGranted).not.toHaveBeenCalled();
  });

  it('a failed re-check leaves the denied screen', async () => {
    scriptCommands(invoke, { request_permissions: [null] });
    onPermissionsGranted.mockRejectedValue('gone');
    render(
      <PermissionsSetup permissionsStatus={DENIED} onPermissionsGranted={onPermissionsGranted} />,
    );
    await enable();
    await advance(3000);
    expect(onPermissionsGranted).toHaveBeenCalledTimes(1);
    expect(deniedShown()).toBe(true);
    expect(console.error).toHaveBeenCalledWith('Failed to check permissions:', 'gone');
  });

  it('"Try Permission Setup Again" brings back the set-up screen without a command', async () => {
    scriptCommands(invoke, { request_permissions: [new Rejection('no')] });
    render(
      <PermissionsSetup permissionsStatus={DENIED} onPermissionsGranted={onPermissionsGranted} />,
    );
    await enable();
    fireEvent.click(screen.getByRole('button', { name: 'Try Permission Setup Again' }));
    expect(setUpShown()).toBe(true);
    expect(invoke).toHaveBeenCalledTimes(1);
  });
});
