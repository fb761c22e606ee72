#include <string>
#include <vector>

#include "common/globals.h"
#include "common/result.h"
#include "manifest/action.h"
#include "manifest_fixture.h"

namespace {

// Records every call, with the progress the previous step left behind.
struct Trace {
  std::vector<std::string> calls;
  std::vector<float> progress;
  int destroyed = 0;
};

class FakeAction : public Action {
 public:
  FakeAction(Trace* trace, int id) : trace_(trace), id_(std::to_string(id)) {}
  ~FakeAction() override { trace_->destroyed++; }
  int Parse(char*) override { return UE_OK; }
  int Prepare() override {
    Record("P");
    if (zeroWeight) weight = 0;
    return prepareResult;
  }
  int Execute() override {
    Record("E");
    return executeResult;
  }
  int Finish(int status) override {
    Record("F" + std::to_string(status) + ":");
    return finishResult;
  }

  int prepareResult = UE_OK;
  int executeResult = UE_OK;
  int finishResult = UE_OK;
  bool zeroWeight = false;

 private:
  void Record(const std::string& step) {
    trace_->calls.push_back(step + id_);
    trace_->progress.push_back(gProgress.load());
  }
  Trace* trace_;
  std::string id_;
};

std::vector<FakeAction*> Fill(ActionSequence& sequence, Trace* trace, int count) {
  std::vector<FakeAction*> actions;
  for (int i = 1; i <= count; i++) {
    actions.push_back(new FakeAction(trace, i));
    sequence.Append(actions.back());
  }
  return actions;
}

}  // namespace

TEST_F(ManifestTest, ProgressFollowsCountsAndWeights) {
  Trace trace;
  ActionSequence sequence(&run);
  std::vector<FakeAction*> actions = Fill(sequence, &trace, 4);
  actions[1]->zeroWeight = true;

  ASSERT_EQ(UE_OK, sequence.Prepare());
  float afterPrepare = gProgress.load();
  ASSERT_EQ(UE_OK, sequence.Execute());
  float afterExecute = gProgress.load();
  EXPECT_EQ(sequence.Finish(UE_OK), UE_OK);

  // Progress on entry to each step is what the step before it left; the last value of a pass
  // is read after the pass.
  std::vector<float> expected = {0, 5, 10, 15, 20, 45, 45, 70, 95, 96.25f, 97.5f, 98.75f};
  ASSERT_EQ(expected.size(), trace.progress.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(trace.calls[i]);
    EXPECT_FLOAT_EQ(expected[i], trace.progress[i]);
  }
  EXPECT_FLOAT_EQ(20, afterPrepare);
  EXPECT_FLOAT_EQ(95, afterExecute);
  EXPECT_FLOAT_EQ(100, gProgress.load());
  EXPECT_TRUE(run.updateOk);
  // A commit goes first to last.
  EXPECT_EQ((std::vector<std::string>{"F0:1", "F0:2", "F0:3", "F0:4"}),
            std::vector<std::string>(trace.calls.end() - 4, trace.calls.end()));
}

TEST_F(ManifestTest, ProgressWithNothingWeighed) {
  Trace trace;
  ActionSequence sequence(&run);
  for (FakeAction* a : Fill(sequence, &trace, 2)) a->zeroWeight = true;
  ASSERT_EQ(UE_OK, sequence.Prepare());
  ASSERT_EQ(UE_OK, sequence.Execute());
  EXPECT_FLOAT_EQ(95, gProgress.load());  // never NaN
}

TEST_F(ManifestTest, PassesStopAtTheFirstFailure) {
  {
    Trace trace;
    {
      ActionSequence sequence(&run);
      Fill(sequence, &trace, 5)[2]->prepareResult = UE_NOT_A_FILE;
      EXPECT_EQ(UE_NOT_A_FILE, RunPasses(sequence));  // and no Finish after a failed Prepare
    }
    EXPECT_EQ((std::vector<std::string>{"P1", "P2", "P3"}), trace.calls);
    EXPECT_EQ(5, trace.destroyed);
  }
  {
    Trace trace;
    {
      ActionSequence sequence(&run);
      Fill(sequence, &trace, 5)[2]->executeResult = UE_WRITE;
      EXPECT_EQ(UE_WRITE, RunPasses(sequence));
    }
    // Every action is rolled back, the last first.
    EXPECT_EQ((std::vector<std::string>{"P1", "P2", "P3", "P4", "P5", "E1", "E2", "E3", "F7:5",
                                        "F7:4", "F7:3", "F7:2", "F7:1"}),
              trace.calls);
    EXPECT_EQ(5, trace.destroyed);
    EXPECT_FALSE(run.updateOk);
  }
  std::string log = Log();
  size_t first = log.find("### execution failed");
  EXPECT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, log.find("### execution failed", first + 1));
}

// A step of the Finish pass that fails stops no other step; the run learns that something is
// left for the recovery record, and a roll-back left undone is a failure of its own.
TEST_F(ManifestTest, FinishFailuresAreCollected) {
  struct Case {
    int executeResult;  // of the third of four actions
    int expected;       // RunPasses
    bool updateOk;
  };
  for (const Case& c : {Case{UE_WRITE, UE_ROLLBACK_INCOMPLETE, false}, Case{UE_OK, UE_OK, true}}) {
    SCOPED_TRACE(c.executeResult);
    UpdateRun fresh;
    Trace trace;
    {
      ActionSequence sequence(&fresh);
      std::vector<FakeAction*> actions = Fill(sequence, &trace, 4);
      actions[2]->executeResult = c.executeResult;
      actions[1]->finishResult = UE_BACKUP_DELETE;
      EXPECT_EQ(c.expected, RunPasses(sequence));
    }
    int finished = 0;
    for (const std::string& call : trace.calls) finished += call[0] == 'F';
    EXPECT_EQ(4, finished);
    EXPECT_TRUE(fresh.finishIncomplete);
    EXPECT_EQ(c.updateOk, fresh.updateOk);
  }
}

TEST_F(ManifestTest, EmptySequenceFailsPrepare) {
  ActionSequence sequence(&run);
  EXPECT_EQ(UE_EMPTY_ACTION_LIST, sequence.Prepare());
  EXPECT_NE(std::string::npos, Log().find("empty action list"));
}
