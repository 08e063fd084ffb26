#include "internal/triggers/publish.h"

#include <gtest/gtest.h>

#include "internal/tasks/task.h"
#include "internal/triggers/text.h"

namespace velk::triggers {
namespace {

TEST(Publishers, DirectMessages) {
  const std::string long_text(500, 'm');
  WatchEvent plain =
      DMReceivedEvent({.ID = "m1", .FromDID = "did:b", .Ciphertext = long_text, .Algo = "plain"});
  EXPECT_EQ(plain.Snippet, std::string(400, 'm') + "...");
  EXPECT_EQ(plain.Key, "") << "the bus computes the key";
  EXPECT_TRUE(plain.Direct);
  EXPECT_EQ(plain.Title, "Direct message");

  WatchEvent sealed =
      DMReceivedEvent({.ID = "m2", .FromDID = "did:b", .Ciphertext = "xx", .Algo = "hpke"});
  EXPECT_EQ(sealed.Snippet, "(encrypted DM — run: velk chat)");
  EXPECT_EQ(sealed.Key, "dm.received:did:b:dm:m2");

  WatchEvent opened = DMReceivedEvent(
      {.ID = "m3", .FromDID = "did:b", .Ciphertext = "xx", .Algo = "hpke", .Plaintext = "hello"});
  EXPECT_EQ(opened.Snippet, "hello");
  EXPECT_EQ(opened.Raw.at("local_only"), "1");
  EXPECT_EQ(opened.Key, "dm.received:did:b:dm:m3") << "no hash of the opened text in the key";
}

TEST(Publishers, Tasks) {
  tasks::Task t{.ID = "t1",
                .Title = "T",
                .Description = std::string(200, 'd'),
                .Publisher = "did:pub",
                .Claimant = "did:cl"};
  t.Tags = "a, b,,c ";
  WatchEvent c = TaskCreatedEvent(t);
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.Snippet, t.Description) << "200 bytes stay whole";
  EXPECT_EQ(c.PeerDID, "did:pub");
  t.Tags = "";
  EXPECT_TRUE(TaskCreatedEvent(t).Tags.empty());
  EXPECT_EQ(TaskUpdatedEvent(t, "claimed").Snippet, "claimed");
  WatchEvent co = CollabOpportunityEvent(t);
  EXPECT_EQ(co.Level, Urgency::kMedium);
  EXPECT_EQ(co.RoomID, "t1");
  EXPECT_EQ(co.PeerDID, "did:cl");
  // A peer's title with a broken byte and a multi-byte character at the cut.
  t.Title = "bad\xff";
  t.Description = std::string(199, 'x') + "日本";
  WatchEvent bad = TaskCreatedEvent(t);
  EXPECT_EQ(bad.Title, "bad\xEF\xBF\xBD");
  EXPECT_EQ(bad.Snippet, std::string(199, 'x') + "...");
  EXPECT_EQ(ValidUTF8(bad.Snippet), bad.Snippet);
  EXPECT_EQ(SplitCSV(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace velk::triggers
