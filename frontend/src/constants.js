// Sent with every sign-in; set at build time from PELORIN_BACKEND_URL.
export const DEFAULT_SERVER_URL = __PELORIN_BACKEND_URL__;

// The consent version recorded on acceptance.
export const CONSENT_VERSION = '1.0.0';

// Each step's content begins and ends with a line break; the wizard shows one paragraph a line.
const lines = (...texts) => `\n${texts.join('\n')}\n`;

export const CONSENT_STEPS = [
  {
    title: 'Welcome to Pelorin Agent',
    content: lines(
      'Pelorin Agent helps you track your work time and productivity.',
      '',
      "This wizard will explain what data is collected and how it's used.",
      '',
      'Your privacy and data security are our top priorities.',
    ),
  },
  {
    title: 'What We Track',
    content: lines(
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
    ),
  },
  {
    title: 'Privacy Controls',
    content: lines(
      'You maintain control over your data:',
      '',
      '• Pause tracking anytime for breaks (15/30/60 minutes)',
      '• View all your activity data in the Pelorin dashboard',
      '• Screenshots are policy-controlled by your organization',
      '• Browser activity uses domain-only mode for privacy',
      '• Window titles are filtered to protect sensitive information',
    ),
  },
  {
    title: 'Data Usage & Security',
    content: lines(
      'Your data is:',
      '',
      '• Used solely for work productivity and time tracking',
      '• Secured with industry-standard encryption',
      '• Accessible only to authorized personnel',
      "• Retained according to your organization's data policy",
      '• Stored securely on Pelorin servers',
      '',
      'You can request data deletion by contacting your administrator.',
    ),
  },
];
