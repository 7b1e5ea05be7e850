#pragma once
// A quit asked of a launcher while its update waits for the new version's proof or trial: the
// system's (SIGTERM at log-out, SIGHUP, SIGINT) or the user's (the tray's quit, the application
// menu's). Ending at once then would leave an unproved version in place with its backup beside
// it; the update instead puts the old version back and ends the process itself.
namespace tarnik {

class UpdateQuit {
public:
    // The process's one.
    static UpdateQuit& instance();

    // From now on the quit signals are caught and quits are taken; the descriptor becomes
    // readable once one came. -1 when it cannot be set up (quits then end the process as before).
    int arm();
    // The descriptor while armed; -1 otherwise.
    int descriptor() const;
    // Back to the system's default handling of the signals; quits are no longer taken.
    void disarm();

    // A quit of the user's: true when an update took it (it will end the process), false when
    // the caller ends the process itself as usual.
    bool request();

private:
    UpdateQuit() = default;
};

}  // namespace tarnik
