import { useEffect, useRef } from 'react';

// The focus is nowhere when the element that had it went away or was disabled: the page has it.
export function focusLost() {
  const active = document.activeElement;
  return !active || active === document.body || active.disabled === true;
}

// Whenever `key` changes (and when the view first shows) with the focus nowhere, it goes to
// `target`, so keyboard and screen-reader users go on from where the view now is.
export function useFocusWhenLost(target, key) {
  useEffect(() => {
    if (focusLost()) target.current?.focus({ preventScroll: true });
  }, [target, key]);
}

// A control disabled while its action runs loses the focus; when the action has ended it gets
// the focus back, unless the user has moved it elsewhere meanwhile.
export function useFocusAfter(busy, target) {
  const wasBusy = useRef(busy);
  useEffect(() => {
    const ended = wasBusy.current && !busy;
    wasBusy.current = busy;
    if (!ended) return;
    const active = document.activeElement;
    if (focusLost() || active === target.current) target.current?.focus({ preventScroll: true });
  }, [busy, target]);
}
