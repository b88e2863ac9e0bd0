#pragma once

// The connection to the X server is broken (the server ended, the session was logged out). False
// on other platforms and while the connection is sound.
bool DisplayConnectionBroken();
