// Blocks written by one process that ends without closing anything (as a crash would) are
// read back, checked and indexed, by the next process that opens the same data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "internal/cas/index.h"
#include "internal/cas/testutil.h"
#include "internal/cas/writer.h"
#include "internal/store/store.h"

namespace velk::cas {
namespace {

TEST(CASRestart, BlocksWrittenBeforeAnAbruptExitAreReadAfterIt) {
  testing::TempDir dir;
  testing::Key key = testing::NewKey();
  const std::string list = dir.path() + "/cids.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 1;
    try {
      auto db = store::New(dir.path() + "/velk.db");
      SQLiteIndex index(*db);
      auto blocks = Store::NewStore(DatastoreFolder(dir.path()));
      CASWriter writer(&index, blocks.get(), key.did, key.priv);
      std::ofstream out(list);
      for (int i = 0; i < 25; ++i) {
        out << writer.WriteTypedBlock(key.did, kTypeEvent, std::string(3000 + i, 'e')).ToString()
            << "\n";
      }
      out << writer.WriteForeignBlock("did:key:zPeer", kTypeCognitiveUnit, "unit", 7).ToString()
          << "\n";
      out.close();
      rc = 0;
    } catch (...) {
    }
    _exit(rc);  // no destructors, no Close: the datastore is left as a crash leaves it
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<std::string> cids;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) cids.push_back(line);
  ASSERT_EQ(cids.size(), 26u);

  auto db = store::New(dir.path() + "/velk.db");
  SQLiteIndex index(*db);
  auto blocks = Store::NewStore(DatastoreFolder(dir.path()));
  for (size_t i = 0; i + 1 < cids.size(); ++i) {
    mf::Cid cid = mf::Cid::Parse(cids[i]);
    blocks->SetKeyResolver(testing::DIDKeyResolver());
    Envelope e = blocks->Get(cid);
    EXPECT_EQ(e.Payload.size(), 3000 + i);
    EXPECT_EQ(e.ComputeCID().first.ToString(), cids[i]);
    ASSERT_TRUE(index.GetBlockMeta(cids[i]));
  }
  blocks->SetKeyResolver(nullptr);
  EXPECT_EQ(blocks->Get(mf::Cid::Parse(cids.back())).Timestamp, 7);
  EXPECT_EQ(index.GetBlockStats().TotalBlocks, 26);
}

}  // namespace
}  // namespace velk::cas
