import { useEffect, useRef, useState } from 'react';
import { CONSENT_STEPS, CONSENT_VERSION } from '../constants.js';
import { useFocusAfter, useFocusWhenLost } from '../focus.js';
import { errorText, invoke } from '../invoke.js';

const LAST = CONSENT_STEPS.length - 1;

export default function ConsentWizard({ onConsent }) {
  const [step, setStep] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const heading = useRef(null);
  const stepText = useRef(null);
  const nextButton = useRef(null);

  // The step's text scrolls within the card (and the card, in a window too small for it): each
  // step opens at its top, not where the last one was scrolled to.
  const shownStep = useRef(step);
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    window.scrollTo(0, 0);
    for (const scrolled of [stepText.current, stepText.current?.closest('.consent-wizard')]) {
      if (scrolled) scrolled.scrollTop = 0;
    }
  }, [step]);

  useFocusWhenLost(heading, 'shown');
  useFocusAfter(busy, nextButton);
  // "Back" to the first step disables itself: the focus goes on to "Next".
  useFocusWhenLost(nextButton, step);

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
  const steps = CONSENT_STEPS.length;
  let nextLabel = 'Next';
  if (step === LAST) nextLabel = busy ? 'Processing...' : 'Accept & Continue';

  return (
    <main className="consent-container">
      <div className="consent-wizard">
        <div className="consent-header">
          <h1 ref={heading} tabIndex={-1}>
            Privacy & Data Collection Consent
          </h1>
          <div
            className="progress-bar"
            role="progressbar"
            aria-label="Consent progress"
            aria-valuemin={0}
            aria-valuemax={steps}
            aria-valuenow={number}
            aria-valuetext={`Step ${number} of ${steps}`}
          >
            <div className="progress-fill" style={{ width: `${(number / steps) * 100}%` }}></div>
          </div>
          <p>
            Step {number} of {steps}
          </p>
        </div>

        {error && (
          <div className="error-message" role="alert">
            {error}
          </div>
        )}

        <div
          className="consent-content"
          ref={stepText}
          role="region"
          aria-labelledby="consent-step-title"
          tabIndex={0}
        >
          <h2 id="consent-step-title">{title}</h2>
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
          <button className="next-button" onClick={next} disabled={busy} ref={nextButton}>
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
    </main>
  );
}
