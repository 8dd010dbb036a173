import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SERVER_URL } from '../constants.js';
import { invoke } from '../invoke.js';
import { Rejection, commandOrder, deferred, scriptCommands } from '../test/commands.js';
import LoginForm from './LoginForm.jsx';

vi.mock('../invoke.js', async (importOriginal) => ({
  ...(await importOriginal()),
  invoke: vi.fn(),
}));

let onLogin;
beforeEach(() => {
  invoke.mockReset();
  onLogin = vi.fn();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

const SIGNED_IN = { is_authenticated: true, email: 'ann@example.com', device_id: 'd-1' };
const emailField = () => screen.getByLabelText('Email');
const passwordField = () => screen.getByLabelText('Password');
const button = () => screen.getByRole('button');

function fillIn(email, password) {
  fireEvent.change(emailField(), { target: { value: email } });
  fireEvent.change(passwordField(), { target: { value: password } });
}
async function submit() {
  await act(async () => fireEvent.submit(button().closest('form')));
}

describe('LoginForm', () => {
  it('shows its texts, with the e-mail field focused and both fields empty', () => {
    render(<LoginForm onLogin={onLogin} />);
    expect(screen.getByRole('heading', { name: 'Pelorin Agent' })).toBeInTheDocument();
    expect(screen.getByText('Welcome back! Please sign in to continue')).toBeInTheDocument();
    expect(screen.getByText('Secure connection to Pelorin server')).toBeInTheDocument();
    expect(emailField()).toHaveFocus();
    expect(emailField()).toHaveAttribute('id', 'email');
    expect(emailField()).toHaveAttribute('type', 'email');
    expect(emailField()).toBeRequired();
    expect(emailField()).toHaveValue('');
    expect(emailField().placeholder).toMatch(/^[^@\s]+@[^@\s]+\.[^@\s]+$/);
    expect(passwordField()).toHaveAttribute('id', 'password');
    expect(passwordField()).toHaveAttribute('type', 'password');
    expect(passwordField()).toHaveAttribute('placeholder', '••••••••');
    expect(passwordField()).toBeRequired();
    expect(passwordField()).toHaveValue('');
    expect(button()).toHaveTextContent('Sign In');
    expect(button()).toHaveAttribute('type', 'submit');
    expect(button()).toHaveClass('login-button');
    expect(document.querySelector('.login-container > .login-form > .login-header')).not.toBeNull();
    expect(document.querySelectorAll('.form-group')).toHaveLength(2);
    expect(document.querySelector('.login-footer')).not.toBeNull();
    expect(document.querySelector('.error-message')).toBeNull();
  });

  it('signs in with the texts as typed and the build-time address, then starts services', async () => {
    scriptCommands(invoke, { login: [SIGNED_IN], start_background_services: [null] });
    render(<LoginForm onLogin={onLogin} />);
    // The browser strips outer blanks from an e-mail field's value, never from a password's.
    fillIn('Ann.Lee+x@Example.COM', ' pa ss ');
    await submit();
    expect(invoke.mock.calls).toEqual([
      [
        'login',
        {
          request: {
            email: 'Ann.Lee+x@Example.COM',
            password: ' pa ss ',
            server_url: DEFAULT_SERVER_URL,
          },
        },
      ],
      ['start_background_services'],
    ]);
    expect(onLogin).toHaveBeenCalledTimes(1);
    expect(onLogin).toHaveBeenCalledWith();
  });

  it('is busy while the sign-in runs and until the services have been asked to start', async () => {
    const login = deferred();
    const start = deferred();
    scriptCommands(invoke, { login: [login], start_background_services: [start] });
    render(<LoginForm onLogin={onLogin} />);
    fillIn('ann@example.com', 'secret');
    await submit();
    expect(button()).toHaveTextContent('Signing in...');
    expect(button()).toBeDisabled();
    await act(async () => login.resolve(SIGNED_IN));
    expect(button()).toBeDisabled();
    expect(onLogin).not.toHaveBeenCalled();
    await act(async () => start.resolve(null));
    expect(onLogin).toHaveBeenCalledTimes(1);
    expect(button()).toHaveTextContent('Sign In');
    expect(button()).toBeEnabled();
  });

  it('goes on when the services fail to start', async () => {
    scriptCommands(invoke, {
      login: [SIGNED_IN],
      start_background_services: [new Rejection('Services failed')],
    });
    render(<LoginForm onLogin={onLogin} />);
    fillIn('ann@example.com', 'secret');
    await submit();
    expect(console.error).toHaveBeenCalledWith(
      'Failed to start background services:',
      'Services failed',
    );
    expect(onLogin).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.error-message')).toBeNull();
  });

  const refused =
    'Login failed (401 Unauthorized): Invalid email or password. Please check your credentials.';
  it.each([
    ['the error text unchanged', refused, refused],
    ['an Error as its message', new Error('Bridge gone'), 'Bridge gone'],
    ['an object without a message as text', { code: 7 }, '[object Object]'],
  ])('a refused sign-in shows %s and keeps the fields', async (_, error, shown) => {
    scriptCommands(invoke, { login: [new Rejection(error)] });
    render(<LoginForm onLogin={onLogin} />);
    fillIn('ann@example.com', 'wrong');
    await submit();
    expect(document.querySelector('.error-message')).toHaveTextContent(shown);
    expect(commandOrder(invoke)).toEqual(['login']);
    expect(onLogin).not.toHaveBeenCalled();
    expect(button()).toHaveTextContent('Sign In');
    expect(button()).toBeEnabled();
    expect(emailField()).toHaveValue('ann@example.com');
    expect(passwordField()).toHaveValue('wrong');
  });

  it('clears the error box when the next attempt starts', async () => {
    const second = deferred();
    scriptCommands(invoke, {
      login: [new Rejection('Login failed: no route'), second],
      start_background_services: [null],
    });
    render(<LoginForm onLogin={onLogin} />);
    fillIn('ann@example.com', 'secret');
    await submit();
    expect(screen.getByText('Login failed: no route')).toHaveClass('error-message');
    await submit();
    expect(document.querySelector('.error-message')).toBeNull();
    await act(async () => second.resolve(SIGNED_IN));
    expect(onLogin).toHaveBeenCalledTimes(1);
  });
});
