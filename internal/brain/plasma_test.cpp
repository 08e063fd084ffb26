#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "internal/base/error.h"
#include "internal/brain/brainstore.h"
#include "internal/brain/plasma.h"
#include "internal/store/store.h"
#include "lib/multiformats/base.h"
#include "test/support/process.h"

namespace velk::brain {
namespace {

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

PlasmaConclusion example() {
  PlasmaConclusion c;
  c.CID = "c";
  c.TaskID = "t";
  c.Subject = "s";
  c.Predicate = "p";
  c.Object = "o";
  c.Confidence = 0.5;
  c.Domain = "d";
  c.Tags = {"b", "a"};
  c.Author = "x";
  c.CreatedAt = 1000;
  return c;
}

struct KeyPair {
  std::string pub = std::string(32, '\0'), priv = std::string(64, '\0');
  KeyPair() {
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                        reinterpret_cast<unsigned char*>(priv.data()));
  }
};

TEST(PlasmaRecord, SignableBytes) {
  PlasmaConclusion c = example();
  EXPECT_EQ(mf::Base16Encode(c.Signable()),
            "aa01616302617403617304617005616f06f93800076164088261616162096178"
            "0a1903e8");
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"b", "a"}));  // sorted in a copy only
  // Fields outside the signed subset do not change the bytes.
  PlasmaConclusion d = c;
  d.Importance = 9;
  d.CiteCount = 4;
  d.ExpiresAt = 5;
  d.SupersededBy = "cog:umbrella:1";
  EXPECT_EQ(d.Signable(), c.Signable());
  c.Tags.clear();
  std::string b = c.Signable();
  EXPECT_NE(b.find(std::string("\x08\xf6\x09", 3)), std::string::npos);
  c.Subject = std::string("\xff", 1);
  EXPECT_NE(errorOf([&] { c.Signable(); }).find("cbor marshal plasma signable: "),
            std::string::npos);
}

TEST(PlasmaRecord, VerifyCases) {
  KeyPair k, other;
  PlasmaConclusion good = example();
  good.Sign(k.priv);
  ASSERT_TRUE(good.HasSig());
  EXPECT_EQ(good.PubKey, k.pub);
  const std::string bad = "plasma conclusion: missing or invalid signature";
  const std::string mismatch = "plasma conclusion: pubkey does not match author DID";
  struct Case {
    const char* name;
    std::function<void(PlasmaConclusion&)> edit;
    std::optional<std::string> expected;
    std::string want;
  };
  const Case cases[] = {
      {"good, no expected key", [](PlasmaConclusion&) {}, std::nullopt, ""},
      {"good, expected key", [](PlasmaConclusion&) {}, k.pub, ""},
      {"unsigned field changed", [](PlasmaConclusion& c) { c.CiteCount = 7; }, k.pub, ""},
      {"signed field changed", [](PlasmaConclusion& c) { c.Object = "o2"; }, k.pub, bad},
      {"tags reordered",
       [](PlasmaConclusion& c) {
         c.Tags = {"a", "b"};
       },
       k.pub, ""},
      {"other expected key", [](PlasmaConclusion&) {}, other.pub, mismatch},
      {"short expected key", [](PlasmaConclusion&) {}, std::string(31, 'k'), mismatch},
      {"63-byte signature", [](PlasmaConclusion& c) { c.Sig.pop_back(); }, other.pub, bad},
      {"no key", [](PlasmaConclusion& c) { c.PubKey.clear(); }, std::nullopt, bad},
      {"key swapped", [&](PlasmaConclusion& c) { c.PubKey = other.pub; }, std::nullopt, bad},
      {"wrong signature, matching key",
       [](PlasmaConclusion& c) { c.Sig[0] = static_cast<char>(c.Sig[0] ^ 1); }, k.pub, bad},
  };
  for (const auto& tc : cases) {
    PlasmaConclusion c = good;
    tc.edit(c);
    std::optional<std::string_view> exp;
    if (tc.expected) exp = *tc.expected;
    EXPECT_EQ(errorOf([&] { c.Verify(exp); }), tc.want) << tc.name;
  }
  PlasmaConclusion unchanged = example();
  EXPECT_NE(errorOf([&] { unchanged.Sign("short"); }), "");
  EXPECT_FALSE(unchanged.HasSig());
}

TEST(PlasmaRecord, JSONForm) {
  KeyPair k;
  PlasmaConclusion c = example();
  nlohmann::ordered_json plain = ToJSON(c);
  for (const char* key : {"expires_at", "pubkey", "sig", "superseded_by"}) {
    EXPECT_FALSE(plain.contains(key)) << key;
  }
  c.Sign(k.priv);
  c.ExpiresAt = 12;
  nlohmann::ordered_json j = ToJSON(c);
  EXPECT_EQ(j["pubkey"], mf::Base64Encode(k.pub));
  PlasmaConclusion back = PlasmaFromJSON(nlohmann::json::parse(j.dump()));
  EXPECT_EQ(back.Signable(), c.Signable());
  EXPECT_EQ(back.Sig, c.Sig);
  EXPECT_EQ(back.ExpiresAt, 12);
  EXPECT_EQ(errorOf([&] { back.Verify(k.pub); }), "");
  EXPECT_EQ(errorOf([] { PlasmaFromJSON(nlohmann::json::parse(R"({"confidence":"x"})")); }),
            "plasma conclusion: invalid confidence");
  EXPECT_EQ(errorOf([] { PlasmaFromJSON(nlohmann::json::parse(R"({"sig":"***"})")); }),
            "plasma conclusion: invalid sig");
}

// Peers send conclusions as JSON: random and mutated input is refused with an error, never
// anything worse.
TEST(PlasmaRecord, FuzzDecode) {
  std::mt19937 rng(57);
  KeyPair k;
  PlasmaConclusion c = example();
  c.Sign(k.priv);
  const std::string seed = ToJSON(c).dump();
  for (int i = 0; i < 3000; ++i) {
    std::string in = seed;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) in[rng() % in.size()] = static_cast<char>(rng() % 256);
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded()) continue;
    try {
      PlasmaConclusion d = PlasmaFromJSON(j);
      try {
        d.Verify(k.pub);
      } catch (const Error&) {
      }
    } catch (const Error&) {
    }
  }
}

TEST(PlasmaRefs, Extract) {
  EXPECT_EQ(extractPlasmaCIDs("see cog:conclusion:t-1. and cog:claim:x:- and cog:conclusion:t-1"),
            (std::vector<std::string>{"cog:conclusion:t-1", "cog:claim:x"}));
  EXPECT_TRUE(extractPlasmaCIDs("").empty());
  EXPECT_TRUE(extractPlasmaCIDs("xcog:claim:a cog:Claim:a cog:claim:").empty());
  EXPECT_EQ(extractPlasmaCIDs("(cog:evidence:e_1)"),
            (std::vector<std::string>{"cog:evidence:e_1"}));
}

struct PlasmaDB {
  testsupport::TempDir dir{"plasma-store"};
  std::unique_ptr<store::Store> st = store::New(dir.Join("velk.db"));
  int64_t now = 100LL * 86400000;
  BrainStore bs{*st, [this] { return now; }};

  void index(PlasmaConclusion c, bool require_sig = false) {
    bs.IndexPlasmaConclusion(c, require_sig);
  }
  std::vector<std::string> search(std::string_view q, int limit = 20) {
    std::vector<std::string> out;
    for (const auto& c : bs.SearchPlasma(q, limit)) out.push_back(c.CID);
    return out;
  }
  std::string integrity() {
    return errorOf([&] {
      st->DB().Exec("INSERT INTO plasma_fts(plasma_fts, rank) VALUES('integrity-check', 1)");
    });
  }
  int64_t ftsRows() { return st->DB().QueryRow("SELECT COUNT(*) FROM plasma_fts")->Int(0); }
};

PlasmaConclusion rec(const std::string& cid, const std::string& subject, int64_t created = 0) {
  PlasmaConclusion c = example();
  c.CID = cid;
  c.TaskID = "task-" + cid;
  c.Subject = subject;
  c.Object = "";
  c.Domain = "general";
  c.Tags = {};
  c.CreatedAt = created;
  c.Importance = c.Confidence;
  return c;
}

TEST(PlasmaStore, SignatureFlagAndNullBytes) {
  PlasmaDB db;
  EXPECT_EQ(errorOf([&] { db.index(rec("cog:conclusion:u", "x"), true); }),
            "plasma conclusion: missing or invalid signature");
  EXPECT_FALSE(db.bs.PlasmaGetByCID("cog:conclusion:u"));
  db.index(rec("cog:conclusion:u", "x"));
  EXPECT_TRUE(db.st->DB()
                  .QueryRow("SELECT pubkey IS NULL AND sig IS NULL FROM plasma_conclusions")
                  ->Bool(0));
  KeyPair k;
  PlasmaConclusion s = rec("cog:conclusion:s", "y");
  s.Tags = {"b", "a"};
  s.Sign(k.priv);
  db.index(s, true);
  auto got = db.bs.PlasmaGetByCID("cog:conclusion:s");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tags, s.Tags);
  EXPECT_EQ(errorOf([&] { got->Verify(k.pub); }), "");
  EXPECT_FALSE(db.bs.PlasmaGetByCID("cog:conclusion:none"));
}

// The index stays exact through replacement, citation expiry and age-out: a search for one
// character of a Chinese phrase finds only the rows that hold it now.
TEST(PlasmaStore, FullTextStaysExact) {
  PlasmaDB db;
  const std::string a = "cog:conclusion:a", b = "cog:conclusion:b";
  db.index(rec(a, "机器学习 improves ranking", db.now));
  EXPECT_EQ(db.search("学"), std::vector<std::string>{a});
  EXPECT_EQ(db.search("学习"), std::vector<std::string>{a});
  db.index(rec(a, "机器学习 improves ranking", db.now));  // re-indexed, same text
  EXPECT_EQ(db.search("学"), std::vector<std::string>{a});
  db.index(rec(a, "deep networks", db.now));  // replaced with other words
  EXPECT_TRUE(db.search("学").empty());
  EXPECT_EQ(db.search("networks"), std::vector<std::string>{a});
  db.index(rec(a, "机器学习 again", db.now - 91LL * 86400000));
  EXPECT_EQ(db.bs.PlasmaGC(90LL * 86400000), 1);  // aged out
  db.index(rec(b, "unrelated 天气", db.now));
  EXPECT_TRUE(db.search("学").empty());
  EXPECT_EQ(db.search("天"), std::vector<std::string>{b});
  EXPECT_EQ(db.ftsRows(), 1);
  EXPECT_EQ(db.integrity(), "");
}

TEST(PlasmaStore, SearchTakesPlainWords) {
  PlasmaDB db;
  db.index(rec("cog:conclusion:q", "alpha beta \"quoted\" col:x", db.now));
  const std::pair<const char*, size_t> cases[] = {
      {"alpha", 1},         {"alpha beta", 1}, {"beta alpha", 1}, {"alpha gamma", 0}, {"\"", 0},
      {"alpha\"", 1},       {"AND", 0},        {"alpha OR", 0},   {"NEAR(alpha", 0},  {"col:x", 1},
      {"subject:alpha", 0}, {"*", 0},          {"", 0},           {"   ", 0},         {"(", 0},
      {"alpha*", 1},        {"-alpha", 1},     {"^alpha", 1},     {"\xff\xfe", 0},    {"quoted", 1},
  };
  for (const auto& [q, n] : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(errorOf([&] { got = db.search(q); }), "") << q;
    EXPECT_EQ(got.size(), n) << q;
  }
}

// Search text comes from users and peers: random bytes and operator soup never make an error.
TEST(PlasmaStore, FuzzSearch) {
  PlasmaDB db;
  db.index(rec("cog:conclusion:f", "机器学习 alpha \"beta\" NEAR(x)", db.now));
  std::mt19937 rng(118);
  const std::string pieces[] = {"\"", "(",    ")",   "*",        ":",    "^",  "-",
                                "+",  "NEAR", "AND", "OR",       "NOT",  "学", "alpha",
                                " ",  "{",    "}",   "subject:", "\xff", "\0"};
  for (int i = 0; i < 2000; ++i) {
    std::string q;
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
      if (rng() % 3 == 0) {
        q.push_back(static_cast<char>(rng() % 256));
      } else {
        q += pieces[rng() % std::size(pieces)];
      }
    }
    EXPECT_EQ(errorOf([&] { db.bs.SearchPlasma(q, static_cast<int>(rng() % 300) - 50); }), "")
        << mf::Base16Encode(q);
  }
}

TEST(PlasmaStore, Limits) {
  PlasmaDB db;
  for (int i = 0; i < 101; ++i) {
    db.index(rec("cog:conclusion:" + std::to_string(i), "common word", db.now + i));
  }
  for (int limit : {0, 500, -1}) {
    EXPECT_EQ(db.bs.SearchPlasma("common", limit).size(), 20u) << limit;
    EXPECT_EQ(db.bs.PlasmaRecent(limit).size(), 20u) << limit;
    EXPECT_EQ(db.bs.PlasmaByDomains({"general"}, limit, 0).size(), 100u) << limit;
  }
  EXPECT_EQ(db.bs.SearchPlasma("common", 100).size(), 100u);
  EXPECT_EQ(db.bs.PlasmaRecent(1).front().CID, "cog:conclusion:100");
  EXPECT_EQ(db.bs.PlasmaByDomains({"general"}, 200, 0).size(), 101u);
  EXPECT_TRUE(db.bs.PlasmaByDomains({"general"}, 200, 0.51).empty());
  EXPECT_TRUE(db.bs.PlasmaByDomains({}, 10, 0).empty());
  EXPECT_TRUE(db.bs.PlasmaByDomains({"other"}, 10, 0).empty());

  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back("cog:conclusion:" + std::to_string(i % 101));
  EXPECT_EQ(db.bs.PlasmaByCIDs(ids).size(), 101u);
  EXPECT_EQ(db.bs.PlasmaByCIDs({"cog:conclusion:3", "x' OR 1=1 --"}).size(), 1u);
  EXPECT_TRUE(db.bs.PlasmaByCIDs({}).empty());
}

TEST(PlasmaStore, GarbageCollection) {
  PlasmaDB db;
  const int64_t day = 86400000;
  db.index(rec("cog:conclusion:old", "x", db.now - 91 * day));
  db.index(rec("cog:conclusion:young", "y", db.now - 89 * day));
  PlasmaConclusion expired = rec("cog:conclusion:exp", "z", db.now - day);
  expired.ExpiresAt = db.now - 1;
  db.index(expired);
  int64_t t = db.now;
  db.now = t - day;
  db.bs.PlasmaCite("cog:conclusion:old");  // cited yesterday
  db.bs.PlasmaCite("cog:conclusion:unknown");
  db.now = t;
  EXPECT_EQ(db.bs.PlasmaGC(90 * day), 1);
  EXPECT_FALSE(db.bs.PlasmaGetByCID("cog:conclusion:old"));
  EXPECT_FALSE(db.bs.PlasmaGetByCID("cog:conclusion:exp"));
  auto young = db.bs.PlasmaGetByCID("cog:conclusion:young");
  ASSERT_TRUE(young);
  EXPECT_NEAR(young->Importance, 0.5 * 0.6931 / 90.0, 1e-9);
  EXPECT_EQ(db.ftsRows(), 1);
  EXPECT_EQ(db.integrity(), "");
}

TEST(PlasmaStore, PhantomReferences) {
  PlasmaDB db;
  db.index(rec("cog:conclusion:known", "x"));
  EXPECT_TRUE(db.bs.scanPhantomPlasmaRefs({}).empty());
  EXPECT_EQ(
      db.bs.scanPhantomPlasmaRefs({"cog:claim:z", "cog:conclusion:known", "cog:conclusion:gone"}),
      (std::vector<std::string>{"cog:claim:z", "cog:conclusion:gone"}));
}

// A database whose conclusion index read from the base table gets an exact one, filled once
// from the stored conclusions.
TEST(PlasmaStore, MigrationRebuildsIndexOnce) {
  testsupport::TempDir dir{"plasma-migrate"};
  {
    auto st = store::New(dir.Join("velk.db"));
    st->DB().Exec("DROP TABLE plasma_fts");
    st->DB().Exec(
        "CREATE VIRTUAL TABLE plasma_fts USING fts5(subject, object, domain, tags, "
        "content='plasma_conclusions', content_rowid='rowid')");
    st->DB().Exec(
        "INSERT INTO plasma_conclusions (cid, task_id, subject, tags) VALUES "
        "('cog:conclusion:m', 'm', '机器学习', '[\"ml\"]')");
  }
  auto st = store::New(dir.Join("velk.db"));
  auto sql = st->DB().QueryRow("SELECT sql FROM sqlite_master WHERE name = 'plasma_fts'");
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->Text(0).find("content="), std::string::npos);
  BrainStore bs(*st);
  ASSERT_EQ(bs.SearchPlasma("学", 5).size(), 1u);
  ASSERT_EQ(bs.SearchPlasma("ml", 5).size(), 1u);
  st.reset();
  st = store::New(dir.Join("velk.db"));  // a second start adds nothing
  EXPECT_EQ(st->DB().QueryRow("SELECT COUNT(*) FROM plasma_fts")->Int(0), 1);
}

}  // namespace
}  // namespace velk::brain
