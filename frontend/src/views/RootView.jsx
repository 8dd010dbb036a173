import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../invoke.js';
import ConsentWizard from './ConsentWizard.jsx';
import LoadingScreen from './LoadingScreen.jsx';
import LoginForm from './LoginForm.jsx';
import MainView from './MainView.jsx';
import PermissionsSetup from './PermissionsSetup.jsx';

const NOT_GRANTED = { screen_recording: false, accessibility: false };

// Decided afresh at every rendering: the first stage whose condition holds.
function stageOf({ loading, authStatus, consentStatus, permissionsStatus }) {
  if (loading) return 'loading';
  if (authStatus?.is_authenticated !== true) return 'login';
  if (consentStatus?.accepted !== true) return 'consent';
  if (permissionsStatus == null) return 'permission-check';
  if (permissionsStatus.screen_recording !== true) return 'permissions';
  return 'main';
}

export default function RootView() {
  const [authStatus, setAuthStatus] = useState(null);
  const [consentStatus, setConsentStatus] = useState(null);
  const [permissionsStatus, setPermissionsStatus] = useState(null);
  const [loading, setLoading] = useState(true);

  const checkStatus = useCallback(async () => {
    try {
      const [auth, consent] = await Promise.all([
        invoke('get_auth_status'),
        invoke('get_consent_status'),
      ]);
      setAuthStatus(auth);
      setConsentStatus(consent);
      setPermissionsStatus(null);
    } catch (error) {
      console.error('Failed to check status:', error);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    checkStatus();
  }, [checkStatus]);

  const stage = stageOf({ loading, authStatus, consentStatus, permissionsStatus });

  // A late answer is still stored: nothing here guards against the user having moved on.
  useEffect(() => {
    if (stage !== 'permission-check') return;
    invoke('get_permissions_status').then(setPermissionsStatus, (error) => {
      console.error('Failed to check permissions:', error);
      setPermissionsStatus(NOT_GRANTED);
    });
  }, [stage]);

  const recheck = useCallback(() => {
    setLoading(true);
    checkStatus();
  }, [checkStatus]);

  const onLogout = useCallback(() => {
    setAuthStatus(null);
    setConsentStatus(null);
    setPermissionsStatus(null);
    recheck();
  }, [recheck]);

  // A failed re-check leaves the stage as it is; the rejection is the caller's.
  const onPermissionsGranted = useCallback(
    () => invoke('get_permissions_status').then(setPermissionsStatus),
    [],
  );

  switch (stage) {
    case 'loading':
      return <LoadingScreen message="Loading Pelorin Agent..." />;
    case 'login':
      return <LoginForm onLogin={recheck} />;
    case 'consent':
      return <ConsentWizard onConsent={recheck} />;
    case 'permission-check':
      return <LoadingScreen message="Checking system permissions..." />;
    case 'permissions':
      return (
        <PermissionsSetup
          permissionsStatus={permissionsStatus}
          onPermissionsGranted={onPermissionsGranted}
        />
      );
    default:
      return <MainView authStatus={authStatus} onLogout={onLogout} />;
  }
}
