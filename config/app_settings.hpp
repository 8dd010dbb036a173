// Settings of the shell that are fixed when the program is built. The self-update ones are held
// for the shell's update module and never used: nothing in the program starts an update check.
#pragma once

namespace pelorin_agent::config {

// The page is loaded from here during development; a release build embeds it instead.
inline constexpr const char* kDevServerUrl = "http://localhost:1420/";

// The update server and the path the update module fills in (platform, architecture, running
// version).
inline constexpr const char* kUpdateServerUrl = "https://updates.pelorin.example";
inline constexpr const char* kUpdateEndpointPath =
    "/api/desktop/updates/{{target}}-{{arch}}/{{current_version}}";

// The public half of the update signing key: a minisign public key file, Base64-encoded.
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IFBlbG9yaW4gQWdlbnQgdXBkYXRlIGlkIEI0ODU2NEQxMUUzQUUwNEEKUldSSzREb2Uw"
    "V1NGdE1COU1heFZzek9IV0dUam5IQWcxcnFDdW1rN0FraEdyMVI2bHRCSVBaYUoK";

}  // namespace pelorin_agent::config
