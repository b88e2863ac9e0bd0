#pragma once

#include <QString>

// Pieces of the system that a feature needs and that a minimal install may lack. Each function
// answers with a sentence for the log window naming what is missing and what brings it, or with
// nothing when the piece is there.

// Opening a web address or a document on the desktop (Help, Home Page, a download page). Qt hands
// these to xdg-open unless a desktop of its own takes them, so a failed open without it is no
// mystery.
QString MissingUrlOpener();

// Verifying a server (update check, plug-in store): Qt's TLS trusts the system's certificate
// authorities, so without any every https address fails. Reads the whole store: call it off the
// GUI thread.
QString MissingCaStore();
