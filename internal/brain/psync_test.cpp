#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "internal/base/error.h"
#include "internal/brain/psync.h"
#include "internal/brain/receipt.h"
#include "lib/multiformats/base.h"

namespace velk::brain {
namespace psync_tests {

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<uint32_t> bitsOf(std::string_view id) {
  std::vector<uint32_t> out;
  for (int i = 0; i < kBloomHashes; ++i) out.push_back(BloomFilter::BitOf(i, id));
  return out;
}

TEST(Bloom, BitsOfAbc) {
  EXPECT_EQ(bitsOf("abc"), (std::vector<uint32_t>{5667, 3596, 7121, 2370, 5975, 2944, 6469}));
  BloomFilter f;
  f.Add("abc");
  // Bit 5667 is bit 3 of byte 708, counted from the least significant bit.
  EXPECT_EQ(static_cast<uint8_t>(f.Bytes()[708]) & 0x08, 0x08);
  EXPECT_EQ(f.Count(), 7);
  EXPECT_TRUE(f.Test("abc"));
  EXPECT_FALSE(f.Test("abd"));
  EXPECT_EQ(f.Bytes().size(), 1024u);
}

// The same bits from a separate Python implementation of the hash.
TEST(Bloom, AgreesWithIndependentScript) {
  const std::vector<std::string> ids = {"abc", "cog:claim:x1", "", "d\xc3\xa9j\xc3\xa0"};
  std::string cmd = std::string("python3 ") + VELK_SOURCE_DIR + "/test/tools/bloom_bits.py";
  for (const auto& id : ids) cmd += " '" + id + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) GTEST_SKIP() << "python3 not available";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) GTEST_SKIP() << "python3 not available";
  std::istringstream lines(out);
  for (const auto& id : ids) {
    std::string line;
    std::getline(lines, line);
    std::istringstream nums(line);
    std::vector<uint32_t> want;
    for (uint32_t n; nums >> n;) want.push_back(n);
    EXPECT_EQ(bitsOf(id), want) << id;
  }
}

TEST(Bloom, AndAndShortFilters) {
  BloomFilter a, b;
  a.Add("x");
  a.Add("y");
  b.Add("y");
  EXPECT_EQ(a.AND(b), b);
  const BloomFilter short10 = BloomFilter::FromBytes(std::string(10, '\xff'));
  EXPECT_EQ(short10.Count(), 80);
  EXPECT_EQ(short10.Bytes().substr(10), std::string(1014, '\0'));
}

TEST(Domains, Table) {
  EXPECT_EQ(TagsToDomains({"ml", "AI", "coding", "rust"}),
            (std::vector<std::string>{"AI", "software", "rust"}));
  EXPECT_EQ(TagToDomain("Coding"), "Coding");
  EXPECT_EQ(TagToDomain("governance"), "ethics");
  EXPECT_EQ(TagToDomain("nlp"), "NLP");
  EXPECT_TRUE(TagsToDomains({}).empty());
}

struct FakeClock {
  int64_t now = 1000000;
  NowFunc fn() {
    return [this] { return now; };
  }
};

std::shared_ptr<const DRM> drmOf(std::vector<std::string> ids) {
  auto d = std::make_shared<DRM>();
  d->TaskID = "t";
  d->CIDs = std::move(ids);
  return d;
}

CKSReport report(const std::string& did, std::string filter, bool ready = true) {
  return CKSReport{.PeerID = did, .Filter = std::move(filter), .Count = 1, .Ready = ready};
}

TEST(SyncState, FetchSpacingAndAccounting) {
  FakeClock clk;
  auto s = NewSyncState(drmOf({"a", "b"}), clk.fn());
  EXPECT_TRUE(s->InDRM("a"));
  EXPECT_FALSE(s->InDRM("c"));
  EXPECT_TRUE(s->CanFetch("did:p"));
  s->RecordFetch("did:p", 2);
  clk.now += 29000;
  EXPECT_FALSE(s->CanFetch("did:p"));
  clk.now += 1000;
  EXPECT_TRUE(s->CanFetch("did:p"));
  s->RecordFetch("did:p", 0);  // a fetch that indexed nothing still counts its time
  EXPECT_FALSE(s->CanFetch("did:p"));
  EXPECT_EQ(s->ServedCount("did:p"), 2);
  EXPECT_EQ(s->ServedCount("did:q"), 0);
}

TEST(SyncState, ReportsAndCKS) {
  FakeClock clk;
  auto s = NewSyncState(drmOf({}), clk.fn());
  EXPECT_TRUE(s->AllReady(0));
  EXPECT_EQ(s->ComputeCKS().Count(), 0);
  EXPECT_TRUE(s->Status().CKSReady);

  BloomFilter x, y;
  x.Add("a");
  x.Add("b");
  y.Add("b");
  s->AddReport(report("A", x.Bytes()));
  s->AddReport(report("B", y.Bytes()));
  s->AddReport(report("C", ""));  // an empty filter takes no part
  EXPECT_TRUE(s->AllReady(3));
  EXPECT_EQ(s->ComputeCKS(), y);
  s->AddReport(report("D", x.Bytes(), false));
  EXPECT_FALSE(s->AllReady(3));
  EXPECT_EQ(s->ComputeCKS(), y);         // not ready: no part either
  s->AddReport(report("B", x.Bytes()));  // a newer report replaces the older
  EXPECT_EQ(s->ComputeCKS(), x);
  EXPECT_EQ(s->Status().Reports, 4u);

  s->MarkPulled("a");
  s->MarkPulled("a");
  EXPECT_EQ(s->PulledCount(), 1u);
  EXPECT_TRUE(s->BuildLocalBloom().Test("a"));
}

TEST(SyncState, FreeRidingFloor) {
  EXPECT_EQ(FreeRidingFloor(11), 3);
  EXPECT_EQ(FreeRidingFloor(0), 1);
  EXPECT_EQ(FreeRidingFloor(5), 1);
  EXPECT_EQ(FreeRidingFloor(6), 2);
}

TEST(PlasmaView, Refresh) {
  FakeClock clk;
  PlasmaView v("t", {"AI"}, clk.fn());
  v.AddCID("a");
  v.AddCID("a");
  EXPECT_EQ(v.Len(), 1u);
  EXPECT_TRUE(v.Contains("a"));
  clk.now += kViewRefreshMs;
  EXPECT_FALSE(v.NeedsRefresh());  // strictly greater
  clk.now += 1;
  EXPECT_TRUE(v.NeedsRefresh());
  v.SetRefreshed();
  EXPECT_FALSE(v.NeedsRefresh());
}

// ---- receipts

struct Key {
  std::string pub = std::string(32, '\0'), priv = std::string(64, '\0');
  Key() {
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                        reinterpret_cast<unsigned char*>(priv.data()));
  }
};

ServeReceipt signedReceipt(const Key& k, std::vector<std::string> servers,
                           std::vector<int64_t> counts, int64_t at = 1700000000000) {
  ServeReceipt r{.TaskID = "t",
                 .Issuer = "did:key:issuer",
                 .Servers = std::move(servers),
                 .RowCounts = std::move(counts),
                 .IssuedAt = at};
  r.Sign(k.priv);
  return r;
}

TEST(ServeReceipt, SignedBytesIgnoreServerOrder) {
  Key k;
  ServeReceipt a = signedReceipt(k, {"did:key:zB", "did:key:zA"}, {2, 5});
  ServeReceipt b = signedReceipt(k, {"did:key:zA", "did:key:zB"}, {5, 2});
  EXPECT_EQ(a.Signable(), b.Signable());
  EXPECT_EQ(a.Sig, b.Sig);
  const std::string hex = mf::Base16Encode(a.Signable());
  EXPECT_EQ(hex.substr(0, 4), "a601");
  // 01 "t", 02 "did:key:issuer", then 03 58 20 and the key.
  EXPECT_EQ(hex.substr(4, 4), "6174");
  const std::string key_head = "035820" + mf::Base16Encode(k.pub);
  EXPECT_NE(hex.find(key_head), std::string::npos);
  // 04: zA first; 05: its count 5 first.
  EXPECT_NE(hex.find("04826a6469643a6b65793a7a416a6469643a6b65793a7a4205820502061b"),
            std::string::npos)
      << hex;
  EXPECT_EQ(a.Servers, (std::vector<std::string>{"did:key:zB", "did:key:zA"}));  // as built
  EXPECT_NO_THROW(a.Verify(std::string_view(k.pub)));
  EXPECT_EQ(errorOf([&] {
              ServeReceipt bad = a;
              bad.RowCounts.pop_back();
              (void)bad.Signable();
            }),
            "servers/counts length mismatch: 2 vs 1");
}

TEST(ServeReceipt, VerifyRefusals) {
  Key k, other;
  std::vector<std::string> many;
  std::vector<int64_t> ones;
  for (int i = 0; i < 33; ++i) {
    many.push_back("did:key:s" + std::to_string(i));
    ones.push_back(1);
  }
  struct Case {
    const char* name;
    std::function<ServeReceipt()> make;
  };
  const std::vector<Case> cases = {
      {"own server", [&] { return signedReceipt(k, {"did:key:issuer"}, {1}); }},
      {"count 0", [&] { return signedReceipt(k, {"did:key:s"}, {0}); }},
      {"33 servers", [&] { return signedReceipt(k, many, ones); }},
      {"no servers", [&] { return signedReceipt(k, {}, {}); }},
      {"63-byte signature",
       [&] {
         auto r = signedReceipt(k, {"did:key:s"}, {1});
         r.Sig.pop_back();
         return r;
       }},
      {"changed count",
       [&] {
         auto r = signedReceipt(k, {"did:key:s"}, {1});
         r.RowCounts[0] = 9;
         return r;
       }},
      {"empty task",
       [&] {
         auto r = signedReceipt(k, {"did:key:s"}, {1});
         r.TaskID.clear();
         return r;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { c.make().Verify(); }), kInvalidReceipt) << c.name;
  }
  auto ok = signedReceipt(k, {"did:key:s"}, {1});
  EXPECT_NO_THROW(ok.Verify());
  EXPECT_EQ(errorOf([&] { ok.Verify(std::string_view(other.pub)); }), kInvalidReceipt);
  EXPECT_EQ(errorOf([&] { ok.Verify(std::string_view(k.pub.substr(1))); }), kInvalidReceipt);
  // JSON round trip keeps the signature valid.
  EXPECT_NO_THROW(ServeReceiptFromJSON(nlohmann::json::parse(ToJSON(ok).dump())).Verify());
}

TEST(ReceiptLedger, NewestPerIssuer) {
  Key k;
  ReceiptLedger l;
  auto r1 = signedReceipt(k, {"did:key:zB", "did:key:zA"}, {2, 5}, 10);
  EXPECT_TRUE(l.Add(r1));
  auto same = signedReceipt(k, {"did:key:zC"}, {1}, 10);
  EXPECT_FALSE(l.Add(same));  // equal time keeps the held one
  EXPECT_EQ(l.ServedRows("did:key:zA"), 5);
  ServeReceipt other = r1;
  other.Issuer = "did:key:zz";
  other.Servers = {"did:key:zA", "did:key:zA"};
  other.RowCounts = {3, 4};
  EXPECT_TRUE(l.Add(other));
  EXPECT_EQ(l.ServedRows("did:key:zA"), 8);  // first occurrence per receipt
  EXPECT_EQ(l.ServedTo("did:key:zA"), (std::vector<std::string>{"did:key:issuer", "did:key:zz"}));
  EXPECT_TRUE(l.HasFrom("did:key:zz"));
  EXPECT_EQ(l.Stats(), (std::pair<size_t, size_t>{2, 2}));
  EXPECT_FALSE(l.Add(ServeReceipt{}));
}

// Bounded fuzz of the decoders of peer input: never a crash, only velk::Error.
TEST(PsyncFuzz, DecodersOfPeerInput) {
  std::mt19937 rng(7);
  Key k;
  const std::vector<std::string> seeds = {
      ToJSON(signedReceipt(k, {"did:key:s"}, {1})).dump(),
      ToJSON(CKSReport{.PeerID = "did:key:a", .Filter = std::string(1024, 'x'), .Count = 3}).dump(),
      ToJSON(DRM{.TaskID = "t", .Tags = {"ml"}, .Domains = {"AI"}, .CIDs = {"a"}}).dump(),
  };
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !s.empty(); ++e) s[rng() % s.size()] = static_cast<char>(rng());
    auto j = nlohmann::json::parse(s, nullptr, false);
    if (j.is_discarded()) continue;
    for (auto fn : {+[](const nlohmann::json& v) { (void)ServeReceiptFromJSON(v).Verify(); },
                    +[](const nlohmann::json& v) { (void)CKSReportFromJSON(v); },
                    +[](const nlohmann::json& v) { (void)DRMFromJSON(v); }}) {
      try {
        fn(j);
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace psync_tests
}  // namespace velk::brain
