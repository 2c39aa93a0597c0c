#pragma once
// Per-thread set-up of the script engine facility, kept in the same order as the engine's users
// expect: one initialisation each time an engine is prepared, one uninitialisation per user that
// goes away. The embedded engine needs no thread set-up, so this only keeps a count; the count never
// drops below zero, since initialisations and uninitialisations need not pair up.

namespace tessaly {

// Marks one more initialisation of the script facility on the calling thread.
void ScriptHostInitialize();

// Takes back one initialisation on the calling thread (nothing when there is none).
void ScriptHostUninitialize();

// The number of initialisations on the calling thread not yet taken back.
int ScriptHostInitializations();

}  // namespace tessaly
