// The action interface and the ordered list of actions that one update consists of.
// The sequence runs every action through three passes (Prepare, Execute, Finish) and turns their
// advance into the progress percentage the window shows.
#pragma once

struct UpdateRun;

// How an action changes the installation, as the run records it before its first change so
// that a run stopped part-way can be undone: a file (or whatever stands at the path) that may be
// moved aside, replaced or created; a directory removed when the run commits; or an entry that
// stays where it is and gets another mode.
enum class ActionTouch { kNothing, kFile, kDirectoryOnCommit, kMode };

// One step of an update. An action is prepared, executed and finished at most once each and in
// that order, but it may stop anywhere along that road: Finish must cope with an Execute that
// never ran, and the destructor with an action that was only parsed.
class Action {
 public:
  Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  virtual ~Action() = default;

  // Reads the arguments from the rest of the manifest line (the text after the keyword's one
  // separator byte); the text may be changed in place. UE_OK, or UE_PARSE.
  [[nodiscard]] virtual int Parse(char* rest) = 0;
  // Checks the step and readies what Execute needs without touching any file or directory that
  // a manifest line names. UE_OK or the failure's code.
  [[nodiscard]] virtual int Prepare() = 0;
  // Carries the step out, keeping whatever Finish needs to undo it. UE_OK or the failure's code.
  [[nodiscard]] virtual int Execute() = 0;
  // status 0 makes the step permanent; any other status undoes whatever Execute did. UE_OK
  // when the step is permanent or undone; otherwise the code of the first step that failed
  // (logged), and what is left stays for the recovery record to complete.
  [[nodiscard]] virtual int Finish(int status) = 0;
  // Asked once the whole Prepare pass has succeeded: the absolute path Execute or a successful
  // Finish will change, and how. kNothing (and *path untouched) for an action that will not run.
  virtual ActionTouch Touches(const char** path) const {
    (void)path;
    return ActionTouch::kNothing;
  }

  // The archive entry that Prepare, or Execute, will extract, or null. Asked before Prepare, so
  // that the entries can be decoded ahead; an entry named here that is not extracted after all
  // only costs time.
  virtual const char* PrepareEntry() const { return nullptr; }
  virtual const char* ExecuteEntry() const { return nullptr; }
  // The path this action brings into being whatever the installation holds (an add, patch,
  // symlink, mkdir or chmod without a condition), as the manifest writes it (a directory
  // without its "/"), or null. Asked once the manifest is read, before Prepare.
  virtual const char* Makes() const { return nullptr; }
  // The path this action removes, as the manifest writes it, with *directory set for a
  // directory; null for an action that removes nothing.
  virtual const char* Removes(bool* directory) const {
    *directory = false;
    return nullptr;
  }

  int weight = 1;                  // share in the Execute progress; 0 once Prepare finds no work
  Action* nextAction = nullptr;    // link only; the sequence owns the chain
  UpdateRun* run = nullptr;        // the run the action belongs to; set when it is parsed
  bool fromPrecomplete = false;    // read from the installation's precomplete list
};

// Owns the actions of one update in manifest order.
struct ActionSequence {
  UpdateRun* run = nullptr;  // the run the passes belong to
  Action* firstAction = nullptr;
  Action* lastAction = nullptr;
  int count = 0;

  explicit ActionSequence(UpdateRun* owner) : run(owner) {}
  ActionSequence(const ActionSequence&) = delete;
  ActionSequence& operator=(const ActionSequence&) = delete;
  // Destroys every action, first to last.
  ~ActionSequence();

  // Takes ownership of `action` and links it at the end.
  void Append(Action* action);

  // Prepares every action in order; progress 0..20 by count. Returns UE_EMPTY_ACTION_LIST for an
  // empty sequence, else the first failing action's code (later actions are not prepared), else
  // UE_OK. Before each action it checks gStopSignal: once a signal is recorded there it logs
  // which and returns UE_STOPPED (the same check comes before each action of Execute).
  [[nodiscard]] int Prepare();
  // Executes every action in order; progress 20..95 by weight. Before the first action it
  // starts a new record of the run's backups and writes the run's recovery record (when the
  // driver has turned it on); after the last it commits that record. Returns the first failing
  // code (later actions are not executed, "### execution failed" is logged; UE_STOPPED when a
  // signal asked the run to stop), else UE_OK.
  [[nodiscard]] int Execute();
  // Finishes every action with `status` (the result of Execute), whether or not it was executed:
  // first to last when status is 0, last to first otherwise, so that a roll-back undoes the
  // steps in reverse. A failing step does not stop the others. Progress 95..100 by count.
  // Sets the run's updateOk when status is 0, and its finishIncomplete when a step failed.
  // Returns UE_OK, or the first failing step's code.
  [[nodiscard]] int Finish(int status);
};

// Runs the passes of one update in their fixed order. When Prepare fails nothing is executed or
// finished and Prepare's code is the result; otherwise Execute runs, Finish always follows with
// Execute's result as its status, and that result is returned (UE_OK when every action ran),
// or UE_ROLLBACK_INCOMPLETE when Execute failed and the roll-back could not undo every step.
// While Prepare and Execute run, the run's package reader decodes the entries they will
// extract ahead.
// The sequence still owns its actions afterwards; destroying it stays with the caller.
[[nodiscard]] int RunPasses(ActionSequence& sequence);
