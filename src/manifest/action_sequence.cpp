#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "common/globals.h"
#include "common/result.h"
#include "manifest/action.h"
#include "manifest/run.h"

ActionSequence::~ActionSequence() {
  Action* action = firstAction;
  while (action) {
    Action* next = action->nextAction;
    delete action;
    action = next;
  }
}

void ActionSequence::Append(Action* action) {
  if (lastAction) {
    lastAction->nextAction = action;
  } else {
    firstAction = action;
  }
  lastAction = action;
  count++;
}

namespace {

// Whether a signal has asked the run to stop: checked before each action of Prepare and
// Execute. Finish never checks, so a roll-back or a clean-up always runs to its end.
int StopRequested(UpdateRun* run) {
  const int signal = gStopSignal.load(std::memory_order_relaxed);
  if (signal == 0) return UE_OK;
  const char* name = signal == SIGTERM  ? "SIGTERM"
                     : signal == SIGHUP ? "SIGHUP"
                     : signal == SIGINT ? "SIGINT"
                                        : "a signal";
  run->log->Printf("stopped by %s (signal %d): the run goes no further", name, signal);
  return UE_STOPPED;
}

// A step that could not write names, in the closing line, the file it was writing (relative
// to the base directory when inside it) and whether the disk was full. `error` is the errno
// the step left; `action` is null while Prepare runs, when no step has its path yet.
void NoteStepFailure(UpdateRun* run, const Action* action, int rv, int error) {
  if (rv != UE_WRITE && rv != UE_COPY_WRITE && rv != UE_PATCH_CREATE && rv != UE_PATCH_WRITE &&
      rv != UE_EXTRACT_WRITE) {
    return;
  }
  const char* path = nullptr;
  if (action && action->Touches(&path) != ActionTouch::kNothing && path) {
    const char* base = run->BaseDir();
    const size_t length = strlen(base);
    if (strncmp(path, base, length) == 0 && path[length] == '/') path += length + 1;
  }
  run->NoteWriteFailure(path, error);
}

}  // namespace

int ActionSequence::Prepare() {
  if (count == 0) {
    run->log->Printf("empty action list");
    return UE_EMPTY_ACTION_LIST;
  }
  int prepared = 0;
  for (Action* action = firstAction; action; action = action->nextAction) {
    int rv = StopRequested(run);
    if (rv == UE_OK) rv = action->Prepare();
    if (rv != UE_OK) {
      NoteStepFailure(run, nullptr, rv, errno);
      return rv;
    }
    prepared++;
    SetProgress(static_cast<float>(prepared) / static_cast<float>(count) * 20.0f);
  }
  return UE_OK;
}

namespace {

// What the run is about to change, for the recovery record.
RunPlan PlanRun(const ActionSequence& sequence) {
  RunPlan plan;
  plan.dirs = &sequence.run->dirs;
  const RecoveryJournal& journal = sequence.run->journal;
  for (const Action* action = sequence.firstAction; action; action = action->nextAction) {
    const char* path = nullptr;
    switch (action->Touches(&path)) {
      case ActionTouch::kFile:
        journal_plan_file(journal, &plan, path);
        break;
      case ActionTouch::kDirectoryOnCommit:
        journal_plan_rmdir(journal, &plan, path);
        break;
      case ActionTouch::kMode:
        journal_plan_mode(journal, &plan, path);
        break;
      case ActionTouch::kNothing:
        break;
    }
  }
  return plan;
}

int ExecutionFailed(UpdateRun* run, int rv) {
  flush_ahead_finish(&run->flushAhead);
  run->log->Printf("### execution failed");
  return rv;
}

}  // namespace

int ActionSequence::Execute() {
  // Weights are taken once: those that Prepare set to 0 count as 0.
  long long total = 0;
  for (Action* action = firstAction; action; action = action->nextAction) total += action->weight;

  backup_run_begin(&run->backups);
  // One write and one sync for the whole run, before anything changes.
  int rv = journal_begin(&run->journal, PlanRun(*this));
  if (rv != UE_OK) return ExecutionFailed(run, rv);

  long long done = 0;
  for (Action* action = firstAction; action; action = action->nextAction) {
    rv = StopRequested(run);
    if (rv == UE_OK) rv = action->Execute();
    if (rv != UE_OK) {
      NoteStepFailure(run, action, rv, errno);
      return ExecutionFailed(run, rv);
    }
    done += action->weight;
    // With nothing weighed every step that remains is a no-op, so the pass counts as complete.
    float share = total > 0 ? static_cast<float>(done) / static_cast<float>(total) : 1.0f;
    SetProgress(share * 75.0f + 20.0f);
  }
  // Every new file on disk, then the record says so: only now may backups go. The head-start
  // syncs end first; the commit's own sync covers all they would have.
  flush_ahead_finish(&run->flushAhead);
  rv = journal_commit(&run->journal);
  if (rv != UE_OK) return ExecutionFailed(run, rv);
  return UE_OK;
}

namespace {

// Reverses the chain that starts at `first` in place and returns its new head.
Action* ReverseChain(Action* first) {
  Action* reversed = nullptr;
  while (first) {
    Action* next = first->nextAction;
    first->nextAction = reversed;
    reversed = first;
    first = next;
  }
  return reversed;
}

}  // namespace

int ActionSequence::Finish(int status) {
  // A commit goes first to last, so that directories are removed in the order the manifest
  // gives (deepest first). A roll-back undoes the steps last to first: when two actions touch
  // the same path (a file removed and a directory of that name added, or a file the precomplete
  // list removes and the manifest adds again), the later one must be undone before the earlier
  // one puts the old entry back.
  Action* first = status == UE_OK ? firstAction : ReverseChain(firstAction);
  int finished = 0;
  int firstFailure = UE_OK;
  for (Action* action = first; action; action = action->nextAction) {
    int rv = action->Finish(status);
    // One step that cannot be undone or cleaned up does not stop the others: each one done is
    // one the next run need not do.
    if (rv != UE_OK && firstFailure == UE_OK) firstFailure = rv;
    finished++;
    SetProgress(static_cast<float>(finished) / static_cast<float>(count) * 5.0f + 95.0f);
  }
  if (first != firstAction) ReverseChain(first);
  if (firstFailure != UE_OK) {
    run->finishIncomplete = true;
    run->log->Printf("### %s incomplete: a step failed with %d", status == UE_OK ? "clean-up"
                                                                              : "roll-back",
                     firstFailure);
  }
  if (status == UE_OK) run->updateOk = true;
  return firstFailure;
}

namespace {

// Tells the package reader which entries the passes will extract, in the order they will:
// the patches that Prepare extracts, then the files that Execute writes.
void PlanExtraction(const ActionSequence& sequence) {
  std::vector<const char*> names;
  names.reserve(static_cast<size_t>(sequence.count));
  for (Action* action = sequence.firstAction; action; action = action->nextAction)
    if (const char* name = action->PrepareEntry()) names.push_back(name);
  for (Action* action = sequence.firstAction; action; action = action->nextAction)
    if (const char* name = action->ExecuteEntry()) names.push_back(name);
  sequence.run->package.StartAhead(names.data(), names.size());
}

}  // namespace

int RunPasses(ActionSequence& sequence) {
  PlanExtraction(sequence);
  int rv = sequence.Prepare();
  if (rv != UE_OK) {
    sequence.run->package.StopAhead();
    return rv;
  }
  rv = sequence.Execute();
  // Nothing extracts from here on: the threads and their memory go before the roll-back.
  sequence.run->package.StopAhead();
  int finishRv = sequence.Finish(rv);
  // A commit whose clean-up is left undone is still a success (the record finishes it); a
  // roll-back left undone leaves neither the old installation nor the new one for now.
  if (rv != UE_OK && finishRv != UE_OK) return UE_ROLLBACK_INCOMPLETE;
  return rv;
}
