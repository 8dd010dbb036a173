import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../invoke.js';
import { Rejection, deferred, scriptCommands } from '../test/commands.js';
import ConsentWizard from './ConsentWizard.jsx';

vi.mock('../invoke.js', async (importOriginal) => ({
  ...(await importOriginal()),
  invoke: vi.fn(),
}));

let onConsent;
beforeEach(() => {
  invoke.mockReset();
  onConsent = vi.fn();
});
afterEach(() => {
  vi.restoreAllMocks();
});

const FOOTER =
  'By clicking "Accept & Continue", you acknowledge that you have read and understood the data ' +
  'collection practices and consent to the monitoring described above.';

// Every paragraph of each step, the empty lines included.
const STEPS = [
  [
    'Welcome to Pelorin Agent',
    [
      '',
      'Pelorin Agent helps you track your work time and productivity.',
      '',
      "This wizard will explain what data is collected and how it's used.",
      '',
      'Your privacy and data security are our top priorities.',
      '',
    ],
  ],
  [
    'What We Track',
    [
      '',
      '• Work Hours: Clock-in/out times and session duration',
      '• Application Usage: Which applications you use during work',
      "• Activity Status: Whether you're actively working or idle",
      '• Screenshots: Optional screen captures for work verification',
      '',
      'We DO NOT track:',
      '• Keystroke logging or clipboard content',
      '• Personal files or documents',
      '• Activity outside of work sessions',
      '• Private browsing or personal applications',
      '',
    ],
  ],
  [
    'Privacy Controls',
    [
      '',
      'You maintain control over your data:',
      '',
      '• Pause tracking anytime for breaks (15/30/60 minutes)',
      '• View all your activity data in the Pelorin dashboard',
      '• Screenshots are policy-controlled by your organization',
      '• Browser activity uses domain-only mode for privacy',
      '• Window titles are filtered to protect sensitive information',
      '',
    ],
  ],
  [
    'Data Usage & Security',
    [
      '',
      'Your data is:',
      '',
      '• Used solely for work productivity and time tracking',
      '• Secured with industry-standard encryption',
      '• Accessible only to authorized personnel',
      "• Retained according to your organization's data policy",
      '• Stored securely on Pelorin servers',
      '',
      'You can request data deletion by contacting your administrator.',
      '',
    ],
  ],
];

const CONSENT_TITLES = STEPS.map(([title]) => title);
const back = () => screen.getByRole('button', { name: 'Back' });
const nextButton = () => document.querySelector('.next-button');
const errorBox = () => document.querySelector('.error-message');
const clickNext = () => act(async () => fireEvent.click(nextButton()));

describe('ConsentWizard', () => {
  it.each(STEPS.map(([title, lines], index) => [index + 1, title, lines]))(
    'step %i: %s',
    async (number, title, lines) => {
      render(<ConsentWizard onConsent={onConsent} />);
      for (let i = 1; i < number; i += 1) await clickNext();

      expect(
        screen.getByRole('heading', { level: 1, name: 'Privacy & Data Collection Consent' }),
      ).toBeInTheDocument();
      expect(screen.getByText(`Step ${number} of 4`)).toBeInTheDocument();
      expect(document.querySelector('.progress-bar > .progress-fill').style.width).toBe(
        `${number * 25}%`,
      );
      expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent(title);
      const paragraphs = [...document.querySelectorAll('.consent-content .consent-text > p')];
      expect(paragraphs.map((p) => p.textContent)).toEqual(lines);

      const last = number === 4;
      expect(back()).toHaveClass('back-button');
      expect(back().disabled).toBe(number === 1);
      expect(nextButton()).toHaveTextContent(last ? 'Accept & Continue' : 'Next');
      expect(nextButton()).toBeEnabled();
      const footer = document.querySelector('.consent-footer');
      if (last) expect(footer.textContent).toBe(FOOTER);
      else expect(footer).toBeNull();
      expect(errorBox()).toBeNull();
      expect(invoke).not.toHaveBeenCalled();
    },
  );

  it('tells a reader its step, and its error as an alert', async () => {
    scriptCommands(invoke, { accept_consent: [new Rejection('Failed to save consent: busy')] });
    render(<ConsentWizard onConsent={onConsent} />);
    for (const number of [1, 2, 3, 4]) {
      const bar = screen.getByRole('progressbar', { name: 'Consent progress' });
      expect(bar).toHaveClass('progress-bar');
      expect(bar).toHaveAttribute('aria-valuenow', String(number));
      expect(bar).toHaveAttribute('aria-valuemax', '4');
      expect(bar).toHaveAttribute('aria-valuetext', `Step ${number} of 4`);
      expect(screen.getByRole('region', { name: CONSENT_TITLES[number - 1] })).toHaveClass(
        'consent-content',
      );
      await clickNext();
    }
    expect(screen.getByRole('alert')).toHaveTextContent('Failed to save consent: busy');
  });

  it('goes back a step and never below the first', async () => {
    render(<ConsentWizard onConsent={onConsent} />);
    await clickNext();
    await clickNext();
    fireEvent.click(back());
    expect(screen.getByText('Step 2 of 4')).toBeInTheDocument();
    fireEvent.click(back());
    expect(screen.getByText('Step 1 of 4')).toBeInTheDocument();
    fireEvent.click(back());
    expect(screen.getByText('Step 1 of 4')).toBeInTheDocument();
  });

  it('opens each new step at the top of the page', async () => {
    const scrollTo = vi.spyOn(window, 'scrollTo');
    render(<ConsentWizard onConsent={onConsent} />);
    expect(scrollTo).not.toHaveBeenCalled();
    await clickNext();
    expect(scrollTo.mock.calls).toEqual([[0, 0]]);
    await clickNext();
    fireEvent.click(back());
    expect(screen.getByText('Step 2 of 4')).toBeInTheDocument();
    expect(scrollTo).toHaveBeenCalledTimes(3);
    expect(scrollTo).toHaveBeenLastCalledWith(0, 0);
    // Back on the first step stays where it is: no step change, no scroll.
    fireEvent.click(back());
    fireEvent.click(back());
    expect(scrollTo).toHaveBeenCalledTimes(4);
  });

  async function atLastStep() {
    render(<ConsentWizard onConsent={onConsent} />);
    for (let i = 0; i < 3; i += 1) await clickNext();
  }

  it('accepts version 1.0.0 on the last step, busy until the acceptance ends', async () => {
    const accepted = deferred();
    scriptCommands(invoke, { accept_consent: [accepted] });
    await atLastStep();
    await clickNext();
    expect(invoke.mock.calls).toEqual([['accept_consent', { version: '1.0.0' }]]);
    expect(nextButton()).toHaveTextContent('Processing...');
    expect(nextButton()).toBeDisabled();
    expect(onConsent).not.toHaveBeenCalled();
    await act(async () => accepted.resolve(null));
    expect(onConsent).toHaveBeenCalledTimes(1);
    expect(onConsent).toHaveBeenCalledWith();
    expect(nextButton()).toHaveTextContent('Accept & Continue');
  });

  it('lets Back work while the acceptance runs, and still moves on', async () => {
    const accepted = deferred();
    scriptCommands(invoke, { accept_consent: [accepted] });
    await atLastStep();
    await clickNext();
    expect(back()).toBeEnabled();
    fireEvent.click(back());
    expect(screen.getByText('Step 3 of 4')).toBeInTheDocument();
    expect(nextButton()).toHaveTextContent('Next');
    expect(nextButton()).toBeDisabled();
    await act(async () => accepted.resolve(null));
    expect(onConsent).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      'its text',
      'Failed to save consent: disk I/O error',
      'Failed to save consent: disk I/O error',
    ],
    ['an Error as its message', new TypeError('gone'), 'gone'],
  ])('a refused acceptance shows %s and stays on the last step', async (_, error, shown) => {
    scriptCommands(invoke, { accept_consent: [new Rejection(error), null] });
    await atLastStep();
    await clickNext();
    expect(errorBox()).toHaveTextContent(shown);
    expect(screen.getByText('Step 4 of 4')).toBeInTheDocument();
    expect(nextButton()).toHaveTextContent('Accept & Continue');
    expect(nextButton()).toBeEnabled();
    expect(onConsent).not.toHaveBeenCalled();

    // The box stays until the next attempt clears it.
    fireEvent.click(back());
    expect(errorBox()).toHaveTextContent(shown);
    await clickNext();
    await clickNext();
    expect(errorBox()).toBeNull();
    expect(onConsent).toHaveBeenCalledTimes(1);
  });
});
