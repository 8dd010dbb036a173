import { useEffect, useRef, useState } from 'react';
import { CONSENT_STEPS, CONSENT_VERSION } from '../constants.js';
import { errorText, invoke } from '../invoke.js';

const LAST = CONSENT_STEPS.length - 1;

export default function ConsentWizard({ onConsent }) {
  const [step, setStep] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  // The steps are taller than the window: each opens at its top, not where the last one was
  // scrolled to.
  const shownStep = useRef(step);
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    window.scrollTo(0, 0);
  }, [step]);

  const accept = async () => {
    setBusy(true);
    setError('');
    try {
      await invoke('accept_consent', { version: CONSENT_VERSION });
      await onConsent();
    } catch (acceptError) {
      setError(errorText(acceptError));
    } finally {
      setBusy(false);
    }
  };

  const next = () => (step === LAST ? accept() : setStep(step + 1));
  const back = () => setStep((index) => Math.max(0, index - 1));

  const { title, content } = CONSENT_STEPS[step];
  const number = step + 1;
  let nextLabel = 'Next';
  if (step === LAST) nextLabel = busy ? 'Processing...' : 'Accept & Continue';

  return (
    <div className="consent-container">
      <div className="consent-wizard">
        <div className="consent-header">
          <h1>Privacy & Data Collection Consent</h1>
          <div className="progress-bar">
            <div
              className="progress-fill"
              style={{ width: `${(number / CONSENT_STEPS.length) * 100}%` }}
            ></div>
          </div>
          <p>
            Step {number} of {CONSENT_STEPS.length}
          </p>
        </div>

        {error && <div className="error-message">{error}</div>}

        <div className="consent-content">
          <h2>{title}</h2>
          <div className="consent-text">
            {content.split('\n').map((line, index) => (
              <p key={index}>{line.trim()}</p>
            ))}
          </div>
        </div>

        <div className="consent-actions">
          <button className="back-button" onClick={back} disabled={step === 0}>
            Back
          </button>
          <button className="next-button" onClick={next} disabled={busy}>
            {nextLabel}
          </button>
        </div>

        {step === LAST && (
          <div className="consent-footer">
            <p>
              By clicking "Accept & Continue", you acknowledge that you have read and understood the
              data collection practices and consent to the monitoring described above.
            </p>
          </div>
        )}
      </div>
    </div>
  );
}
