/*
 * Checks that ReleaseAppState frees the answer document exactly once and empties the texts, and
 * that a second call changes nothing more. The state is given a document that counts its own
 * destructions in a local variable, which makes the release visible.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <memory>

#include "json/json_object.h"
#include "merge/app_state.h"

namespace tessaly {
namespace {

// An answer document that counts its destructions.
class CountedJson final : public JsonObject {
 public:
  explicit CountedJson(int& destroyed) : JsonObject([] { return ScriptEngine(); }), destroyed_(destroyed) {}
  ~CountedJson() override { ++destroyed_; }

 private:
  int& destroyed_;
};

TEST(ReleaseAppState, ReleasesTextsAndTheAnswerDocumentOnce) {
  struct Case {
    const char* name;
    bool used;
  };
  for (const Case c : {Case{"never used", false}, Case{"after merges", true}}) {
    SCOPED_TRACE(c.name);
    // Declared before the state so that it outlives it: the document's destructor writes to this
    // counter through a reference.
    int destroyed = 0;
    AppState state;
    state.answerJson = std::make_unique<CountedJson>(destroyed);
    state.answerJson->InitEngine();
    if (c.used) {
      state.templateReady = 1;
      state.templateSource = "url";
      state.templatePath = "https://127.0.0.1/tpl2.png";
      state.targetReady = 1;
      state.targetSource = "url";
      state.targetPath = "/tmp/target.png";
      state.answerJson->Parse(R"({"data":{"result":{"merge_image":"AAAA"}}})");
      state.answerJson->Parse(R"({"data":{}})");
    }
    ReleaseAppState(state);
    // The state is still alive here, so this count comes from the release and not from the state's
    // own destructor.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(state.answerJson, nullptr);
    EXPECT_TRUE(state.templateSource.empty() && state.templatePath.empty());
    EXPECT_TRUE(state.targetSource.empty() && state.targetPath.empty());
    ReleaseAppState(state);  // a second release finds nothing left to free
    EXPECT_EQ(destroyed, 1);
  }
}

}  // namespace
}  // namespace tessaly
