// Sent with every sign-in; set at build time from PELORIN_BACKEND_URL.
export const DEFAULT_SERVER_URL = __PELORIN_BACKEND_URL__;
