#include "aitp/aitp.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/strings.h"
#include "test/support/error_text.h"

namespace velk::aitp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testsupport::ErrorText;

// Modules that reach each other through a queue of datagrams, on one fake clock.
struct Net : AIPSender {
  struct Packet {
    std::string src, dst, payload;
  };
  TimePoint now{seconds(1000)};
  std::deque<Packet> queue;
  std::vector<Packet> sent;
  std::map<std::string, std::unique_ptr<Module>> nodes;
  std::function<bool(const Packet&)> drop;
  std::vector<std::string> errors;

  Module& Add(const std::string& uri) {
    ModuleOptions o;
    o.Now = [this] { return now; };
    o.Rand = [] { return 0.5; };  // no jitter
    return *nodes.emplace(uri, std::make_unique<Module>(uri, this, o)).first->second;
  }
  void SendRaw(const std::string& source, const std::string& dest, aip::Protocol p,
               std::string payload) override {
    EXPECT_EQ(p, aip::Protocol::kAITP);
    sent.push_back({source, dest, payload});
    queue.push_back({source, dest, std::move(payload)});
  }
  void Pump() {
    while (!queue.empty()) {
      Packet p = std::move(queue.front());
      queue.pop_front();
      if (drop && drop(p)) continue;
      auto it = nodes.find(p.dst);
      if (it == nodes.end()) continue;
      try {
        it->second->HandleSegment(p.src, p.payload);
      } catch (const Error& e) {
        errors.push_back(e.message());
      }
    }
  }
  void Advance(std::chrono::nanoseconds d) {
    now += d;
    for (auto& [uri, m] : nodes) m->Tick();
  }
  // Segments that went to dst, decoded.
  std::vector<Segment> To(const std::string& dst) const {
    std::vector<Segment> out;
    for (const auto& p : sent) {
      if (p.dst == dst) out.push_back(Unmarshal(p.payload));
    }
    return out;
  }
};

// A call's completion; it may run after the test body's scope ends (Close at tear-down).
struct Result {
  struct State {
    bool done = false;
    CallResult r;
  };
  std::shared_ptr<State> s = std::make_shared<State>();
  CallDone Fn() {
    return [st = s](CallResult got) {
      EXPECT_FALSE(st->done) << "completion ran twice";
      st->done = true;
      st->r = std::move(got);
    };
  }
};

CallDone Ignore() {
  return [](CallResult) {};
}

std::string Raw(const Segment& s) { return Marshal(s); }

Segment Req(uint32_t id, std::string method, Flag flags = 0) {
  Segment s;
  s.ReqID = id;
  s.Method = std::move(method);
  s.Flags = flags;
  s.Body = "{}";
  return s;
}

Segment Control(Flag flags) {
  Segment s;
  s.Type = SegType::kControl;
  s.Flags = flags;
  return s;
}

class AITPTest : public ::testing::Test {
 protected:
  AITPTest() : a(net.Add("agent://A")), b(net.Add("agent://B")) {
    b.Handle("echo", [](const Request& r) {
      return Response{r.ID, StatusCode::kOK, r.Params, ""};
    });
  }
  Net net;
  Module& a;
  Module& b;
};

TEST_F(AITPTest, CallGetsTheHandlersAnswer) {
  Result res;
  uint32_t id = a.Call("agent://B", "echo", {{"x", 1}}, {}, res.Fn());
  net.Pump();
  ASSERT_TRUE(res.s->done);
  ASSERT_TRUE(res.s->r.Resp);
  EXPECT_EQ(res.s->r.Resp->ID, id);
  EXPECT_EQ(res.s->r.Resp->Status, StatusCode::kOK);
  EXPECT_EQ(res.s->r.Resp->Result, R"({"x":1})");
  EXPECT_EQ(a.GetReliability().PendingCount(), 0u);
  EXPECT_EQ(a.GetAssociation("agent://B")->Inflight(), 0);
  auto resp = net.To("agent://A");
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].Flags, kFlagACK);
  EXPECT_EQ(resp[0].Window, 16);
}

TEST_F(AITPTest, NewAssociationIsOpen) {
  Result res;
  a.Call("agent://B", "echo", nullptr, {}, res.Fn());
  auto as = a.GetAssociation("agent://B");
  ASSERT_TRUE(as);
  EXPECT_EQ(as->GetState(), AssocState::kOpen);
  EXPECT_EQ(as->GetSendWindow(), 16);
  EXPECT_EQ(as->RecvWindow(), 16);
  EXPECT_EQ(as->GetCBState(), CBState::kClosed);
  EXPECT_EQ(a.AssociationCount(), 1u);
}

TEST_F(AITPTest, AnswersByMethodAndFlags) {
  b.Handle("fail", [](const Request&) -> std::optional<Response> { throw Error("boom"); });
  b.Handle("nothing", [](const Request&) { return std::nullopt; });
  int noack_calls = 0;
  b.Handle("count", [&](const Request&) {
    noack_calls++;
    return Response{0, StatusCode::kBusy, "\"x\"", ""};
  });
  struct Case {
    Segment req;
    bool answered;
    StatusCode status;
    std::string body;
  };
  for (auto& c : std::vector<Case>{
           {Req(1, "missing"), true, StatusCode::kNotFound, ""},
           {Req(2, "missing", kFlagNOACK), false, {}, ""},
           {Req(3, "fail"), true, StatusCode::kInternalError, "boom"},
           {Req(4, "nothing"), true, StatusCode::kOK, ""},
           {Req(5, "count"), true, StatusCode::kBusy, "\"x\""},
           {Req(6, "count", kFlagNOACK), false, {}, ""},
           {Req(7, "fail", kFlagNOACK), false, {}, ""},
       }) {
    net.sent.clear();
    b.HandleSegment("agent://A", Raw(c.req));
    auto out = net.To("agent://A");
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.req.ReqID;
    if (!c.answered) continue;
    EXPECT_EQ(out[0].Type, SegType::kResponse);
    EXPECT_EQ(out[0].ReqID, c.req.ReqID);
    EXPECT_EQ(out[0].Status, c.status) << c.req.ReqID;
    EXPECT_EQ(out[0].Body, c.body);
  }
  EXPECT_EQ(noack_calls, 2);
}

TEST_F(AITPTest, DuplicateFilterIsPerSender) {
  int calls = 0;
  b.Handle("once", [&](const Request&) {
    calls++;
    return std::nullopt;
  });
  b.HandleSegment("agent://A", Raw(Req(42, "once")));
  b.HandleSegment("agent://A", Raw(Req(42, "once")));
  EXPECT_EQ(net.To("agent://A").size(), 1u);
  b.HandleSegment("agent://C", Raw(Req(42, "once")));
  EXPECT_EQ(net.To("agent://C").size(), 1u);
  EXPECT_EQ(calls, 2);
  // After the window the same ID is a new request again.
  net.Advance(std::chrono::minutes(6));
  b.HandleSegment("agent://A", Raw(Req(42, "once")));
  EXPECT_EQ(net.To("agent://A").size(), 2u);
  EXPECT_EQ(calls, 3);
}

// Over its bound the filter drops exactly the entries first seen more than the TTL ago, also
// when an expired entry was seen again (its older time no longer counts), and keeps answering
// duplicates for the rest.
TEST(AITPReliability, FullSeenTableDropsOnlyExpiredEntries) {
  TimePoint now{seconds(1000)};
  ReliabilityOptions o;
  o.MaxSeen = 3;
  Reliability r([](const Segment&, const std::string&) {}, [&] { return now; }, [] { return 0.5; },
                o);
  using std::chrono::minutes;
  struct Step {
    minutes at;  // since the start
    uint32_t id;
    bool duplicate;
    size_t count_after;
  };
  const TimePoint start = now;
  for (const auto& s : std::vector<Step>{
           {minutes(0), 1, false, 1},
           {minutes(0), 2, false, 2},
           {minutes(1), 3, false, 3},
           {minutes(1), 3, true, 3},
           {minutes(6), 1, false, 3},  // expired, seen again: fresh, its new time counts
           {minutes(6), 4, false, 3},  // over the bound: 2 goes (6 min), 3 stays (5 min)
           {minutes(6), 3, true, 3},
           {minutes(12), 5, false, 1},  // 1, 3 and 4 go
       }) {
    now = start + s.at;
    EXPECT_EQ(r.IsDuplicate("agent://A", s.id), s.duplicate) << s.id << " at " << s.at.count();
    EXPECT_EQ(r.SeenCount(), s.count_after) << s.id << " at " << s.at.count();
  }
}

TEST_F(AITPTest, WindowLimitsCallsInFlight) {
  net.drop = [](const Net::Packet&) { return true; };
  std::vector<Result> res(17);
  for (int i = 0; i < 16; i++) a.Call("agent://B", "echo", i, {}, res[i].Fn());
  EXPECT_EQ(ErrorText([&] { a.Call("agent://B", "echo", 16, {}, res[16].Fn()); }),
            "aitp: cannot send to agent://B (window full or circuit breaker tripped)");
  Segment w = Control(kFlagINIT);
  w.Window = 0;
  a.HandleSegment("agent://B", Raw(w));
  EXPECT_EQ(a.GetAssociation("agent://B")->GetSendWindow(), 16);
  w.Window = 20;
  a.HandleSegment("agent://B", Raw(w));
  EXPECT_EQ(a.GetAssociation("agent://B")->GetSendWindow(), 20);
  for (int i = 0; i < 4; i++) a.Call("agent://B", "echo", i, {}, Ignore());
  EXPECT_EQ(a.GetAssociation("agent://B")->Inflight(), 20);
  a.Close();
  EXPECT_EQ(a.GetAssociation("agent://B")->Inflight(), 0);
  EXPECT_TRUE(res[0].s->done);
  EXPECT_TRUE(res[0].s->r.Err && Is(*res[0].s->r.Err, ErrClosed));
}

TEST_F(AITPTest, CircuitBreakerOpensProbesAndCloses) {
  bool healthy = false;
  b.Handle("flaky", [&](const Request&) {
    return Response{0, healthy ? StatusCode::kOK : StatusCode::kError, "", ""};
  });
  auto call = [&] {
    Result r;
    a.Call("agent://B", "flaky", nullptr, {}, r.Fn());
    net.Pump();
    EXPECT_TRUE(r.s->done);
  };
  for (int i = 0; i < 5; i++) call();
  auto as = a.GetAssociation("agent://B");
  EXPECT_EQ(as->GetCBState(), CBState::kOpen);
  EXPECT_EQ(as->CBFailCount(), 5);
  const std::string refused =
      "aitp: cannot send to agent://B (window full or circuit breaker tripped)";
  net.Advance(seconds(29));
  EXPECT_EQ(ErrorText([&] { a.Call("agent://B", "flaky", nullptr, {}, Ignore()); }), refused);

  // After 30 s one probe passes while others are refused; its failure reopens the breaker.
  net.Advance(seconds(2));
  Result probe;
  a.Call("agent://B", "flaky", nullptr, {}, probe.Fn());
  EXPECT_EQ(as->GetCBState(), CBState::kHalfOpen);
  EXPECT_EQ(ErrorText([&] { a.Call("agent://B", "flaky", nullptr, {}, Ignore()); }), refused);
  net.Pump();
  EXPECT_EQ(as->GetCBState(), CBState::kOpen);
  EXPECT_EQ(ErrorText([&] { a.Call("agent://B", "flaky", nullptr, {}, Ignore()); }), refused);

  // A probe that succeeds closes it and resets the count.
  net.Advance(seconds(31));
  healthy = true;
  call();
  EXPECT_EQ(as->GetCBState(), CBState::kClosed);
  EXPECT_EQ(as->CBFailCount(), 0);
}

TEST_F(AITPTest, UnansweredCallRetransmitsThenTimesOut) {
  net.drop = [](const Net::Packet& p) { return p.dst == "agent://B"; };
  Result res;
  uint32_t id = a.Call("agent://B", "echo", nullptr, {}, res.Fn());
  net.Pump();
  // Nominal waits of 5, 10, 20 and 40 seconds.
  for (int s : {5, 10, 20}) {
    size_t before = net.To("agent://B").size();
    net.Advance(seconds(s) - milliseconds(1));
    EXPECT_EQ(net.To("agent://B").size(), before);
    net.Advance(milliseconds(1));
    EXPECT_EQ(net.To("agent://B").size(), before + 1);
  }
  EXPECT_FALSE(res.s->done);
  net.Advance(seconds(40));
  ASSERT_TRUE(res.s->done);
  ASSERT_TRUE(res.s->r.Resp);
  EXPECT_EQ(res.s->r.Resp->Status, StatusCode::kTimeout);
  EXPECT_EQ(res.s->r.Resp->ID, id);
  auto sent = net.To("agent://B");
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_EQ(s.ReqID, id);
  EXPECT_EQ(a.GetAssociation("agent://B")->CBFailCount(), 1);
}

TEST_F(AITPTest, DeadlineEndsCallFirstAndTravelsAsOption) {
  net.drop = [](const Net::Packet& p) { return p.dst == "agent://B"; };
  Result res;
  a.Call("agent://B", "echo", nullptr, {net.now + milliseconds(1500)}, res.Fn());
  auto sent = net.To("agent://B");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Options.size(), 1u);
  EXPECT_EQ(sent[0].Options[0].Type, kOptTimeout);
  EXPECT_EQ(sent[0].Options[0].Data, std::string("\x00\x00\x05\xdc", 4));
  net.Advance(milliseconds(1500));
  ASSERT_TRUE(res.s->done);
  ASSERT_TRUE(res.s->r.Err);
  EXPECT_TRUE(Is(*res.s->r.Err, ErrDeadline));
  EXPECT_EQ(a.GetAssociation("agent://B")->Inflight(), 0);
}

TEST_F(AITPTest, HandlerSeesRequesterTimeout) {
  std::optional<TimePoint> deadline;
  b.Handle("t", [&](const Request& r) {
    deadline = r.Deadline;
    EXPECT_EQ(r.From, "agent://A");
    EXPECT_EQ(r.To, "agent://B");
    return std::nullopt;
  });
  Segment s = Req(1, "t");
  s.Options = {Option{kOptTimeout, std::string("\x00\x00\x05\xdc", 4)}};
  b.HandleSegment("agent://A", Raw(s));
  EXPECT_EQ(deadline, net.now + milliseconds(1500));
  s.ReqID = 2;
  s.Options = {Option{kOptTimeout, std::string("\x00\x05\xdc", 3)}};
  b.HandleSegment("agent://A", Raw(s));
  EXPECT_EQ(deadline, std::nullopt);
}

TEST_F(AITPTest, ResponsesOnlyFromTheCalledPeer) {
  net.drop = [](const Net::Packet& p) { return p.dst == "agent://B"; };
  Result res;
  uint32_t id = a.Call("agent://B", "echo", nullptr, {}, res.Fn());
  Segment resp;
  resp.Type = SegType::kResponse;
  resp.Flags = kFlagACK;
  resp.ReqID = id;
  a.HandleSegment("agent://C", Raw(resp));
  EXPECT_FALSE(res.s->done);
  resp.ReqID = id + 100;
  a.HandleSegment("agent://B", Raw(resp));
  EXPECT_FALSE(res.s->done);
  resp.ReqID = id;
  EXPECT_THROW(a.HandleSegment("agent://B", Raw(resp), /*proven=*/false), Error);
  EXPECT_FALSE(res.s->done);
  a.HandleSegment("agent://B", Raw(resp));
  EXPECT_TRUE(res.s->done);
}

TEST_F(AITPTest, ControlSegments) {
  a.HandleSegment("agent://B", Raw(Control(kFlagINIT)));
  auto out = net.To("agent://B");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, SegType::kControl);
  EXPECT_EQ(out[0].Flags, kFlagINIT | kFlagACK);
  EXPECT_EQ(out[0].Window, 16);
  auto as = a.GetAssociation("agent://B");
  EXPECT_EQ(as->GetState(), AssocState::kOpen);

  a.HandleSegment("agent://B", Raw(Control(kFlagINIT | kFlagFIN)));  // handled as INIT
  EXPECT_EQ(as->GetState(), AssocState::kOpen);
  EXPECT_EQ(net.To("agent://B").size(), 2u);
  EXPECT_EQ(ErrorText([&] { a.HandleSegment("agent://B", Raw(Control(kFlagACK))); }),
            "aitp: invalid CONTROL segment: must have exactly one of INIT, FIN, RST");

  a.HandleSegment("agent://B", Raw(Control(kFlagFIN)));
  EXPECT_EQ(as->GetState(), AssocState::kHalfClosed);
  a.HandleSegment("agent://B", Raw(Control(kFlagFIN)));
  EXPECT_EQ(as->GetState(), AssocState::kDraining);
  a.HandleSegment("agent://B", Raw(Control(kFlagFIN)));
  EXPECT_EQ(as->GetState(), AssocState::kDraining);
}

TEST_F(AITPTest, ResetClosesOnlyTheSendersAssociationAndInitReopensIt) {
  Result r1, r2;
  a.Call("agent://B", "echo", 1, {}, r1.Fn());
  a.Call("agent://C", "echo", 1, {}, r2.Fn());
  // An RST whose source nobody proved is refused; a proven one closes only its sender's.
  EXPECT_TRUE(ErrorText([&] {
                a.HandleSegment("agent://B", Raw(Control(kFlagRST)), false);
              }).starts_with("aitp: CONTROL segment from unproven source agent://B refused"));
  EXPECT_EQ(a.GetAssociation("agent://B")->GetState(), AssocState::kOpen);
  a.HandleSegment("agent://C", Raw(Control(kFlagRST)));
  EXPECT_EQ(a.GetAssociation("agent://C")->GetState(), AssocState::kClosed);
  EXPECT_EQ(a.GetAssociation("agent://B")->GetState(), AssocState::kOpen);

  // A call to the reset peer is refused but offers INIT; the peer's INIT|ACK reopens.
  net.sent.clear();
  EXPECT_TRUE(ErrorText([&] {
                a.Call("agent://C", "echo", 1, {}, Ignore());
              }).starts_with("aitp: cannot send to agent://C"));
  auto out = net.To("agent://C");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Flags, kFlagINIT);
  a.HandleSegment("agent://C", Raw(Control(kFlagINIT | kFlagACK)));
  auto c = a.GetAssociation("agent://C");
  EXPECT_EQ(c->GetState(), AssocState::kOpen);
  EXPECT_EQ(c->Inflight(), 0);

  // And an INIT from the peer reopens a reset association too.
  a.HandleSegment("agent://C", Raw(Control(kFlagRST)));
  a.HandleSegment("agent://C", Raw(Control(kFlagINIT)));
  EXPECT_EQ(c->GetState(), AssocState::kOpen);
  a.Call("agent://C", "echo", 1, {}, Ignore());
}

TEST_F(AITPTest, SignedSegments) {
  Segment s = Req(1, "echo", kFlagSIGNED);
  EXPECT_EQ(ErrorText([&] { b.HandleSegment("agent://Z", Raw(s)); }),
            "aitp: SIGNED flag set but no signature option present");
  EXPECT_EQ(b.GetAssociation("agent://Z"), nullptr);
  s.Options = {Option{kOptSignature, "sig"}};
  EXPECT_EQ(ErrorText([&] { b.HandleSegment("agent://Z", Raw(s)); }),
            "aitp: SIGNED segment received but no signature verifier configured");
  b.SetSignatureVerifier([](const std::string& from, std::string_view sig, std::string_view seg) {
    if (sig != "good" || from != "agent://Z" || seg.size() < 16) throw Error("bad signature");
  });
  EXPECT_EQ(ErrorText([&] { b.HandleSegment("agent://Z", Raw(s)); }),
            "aitp: signature verification failed: bad signature");
  s.Options = {Option{kOptSignature, "good"}};
  b.HandleSegment("agent://Z", Raw(s));
  EXPECT_EQ(net.To("agent://Z").size(), 1u);
}

TEST_F(AITPTest, CancelAllDeliversNoTimeout) {
  net.drop = [](const Net::Packet&) { return true; };
  Result res;
  a.Call("agent://B", "echo", nullptr, {}, res.Fn());
  a.Close();
  ASSERT_TRUE(res.s->done);
  EXPECT_FALSE(res.s->r.Resp);
  EXPECT_EQ(a.GetReliability().PendingCount(), 0u);
  size_t sent = net.sent.size();
  net.Advance(seconds(100));
  EXPECT_EQ(net.sent.size(), sent);
}

TEST_F(AITPTest, FireAndForgetIsNeverAnswered) {
  int calls = 0;
  b.Handle("note", [&](const Request&) {
    calls++;
    return std::nullopt;
  });
  a.FireAndForget("agent://B", "note", {{"k", "v"}});
  a.FireAndForget("agent://B", "missing", nullptr);
  net.Pump();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(net.To("agent://A").empty());
  EXPECT_EQ(a.GetAssociation("agent://B"), nullptr);
}

TEST(AITPModule, AssociationTableIsBoundedAndExpires) {
  Net net;
  ModuleOptions o;
  o.Now = [&] { return net.now; };
  o.MaxAssociations = 3;
  o.AssociationIdle = seconds(60);
  Module m("agent://M", &net, o);
  for (int i = 0; i < 5; i++) {
    m.HandleSegment("agent://P" + std::to_string(i), Raw(Req(1, "x", kFlagNOACK)));
    net.now += seconds(1);
  }
  EXPECT_EQ(m.AssociationCount(), 3u);
  EXPECT_EQ(m.GetAssociation("agent://P0"), nullptr);
  EXPECT_NE(m.GetAssociation("agent://P4"), nullptr);
  net.now += seconds(61);
  m.Tick();
  EXPECT_EQ(m.AssociationCount(), 0u);
}

TEST(AITPModule, NoSenderConfigured) {
  Module m("agent://M", nullptr);
  EXPECT_EQ(ErrorText([&] { m.Call("agent://X", "x", nullptr, {}, [](CallResult) {}); }),
            "aitp: send: aitp: no AIP sender configured");
  EXPECT_EQ(m.GetAssociation("agent://X")->Inflight(), 0);
  EXPECT_EQ(m.GetReliability().PendingCount(), 0u);
  EXPECT_EQ(ErrorText([&] { m.Call("agent://X", "x", std::string("\xff"), {}, nullptr); }),
            "aitp: marshal params: [json.exception.type_error.316] invalid UTF-8 byte at index "
            "0: 0xFF");
}

TEST(AITPModule, GarbageSegmentsAreRefused) {
  Net net;
  Module& m = net.Add("agent://M");
  int echoes = 0;
  m.Handle("echo", [&](const Request& r) {
    echoes++;
    return Response{r.ID, StatusCode::kOK, r.Params, ""};
  });
  std::mt19937 rng(5);
  std::string valid = Raw(Req(9, "echo"));
  for (int i = 0; i < 5000; i++) {
    std::string in = valid.substr(0, rng() % (valid.size() + 1));
    if (!in.empty()) in[rng() % in.size()] = static_cast<char>(rng());
    bool refused = false;
    try {
      m.HandleSegment("agent://G", in, rng() % 2);
    } catch (const Error&) {
      refused = true;
    }
    // Too short for a header, or of another version: always refused.
    if (in.size() < kHeaderSize || static_cast<uint8_t>(in[0]) >> 4 != kVersion) {
      EXPECT_TRUE(refused) << HexEncode(in);
    }
  }
  EXPECT_LE(m.AssociationCount(), 1u);
  // A good request from another peer is still served.
  const int before = echoes;
  net.sent.clear();
  m.HandleSegment("agent://H", Raw(Req(10, "echo")));
  EXPECT_EQ(echoes, before + 1);
  auto answers = net.To("agent://H");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Type, SegType::kResponse);
  EXPECT_EQ(answers[0].ReqID, 10u);
  EXPECT_EQ(answers[0].Status, StatusCode::kOK);
}

TEST(AITPStates, NamesAndTransitions) {
  EXPECT_EQ(String(AssocState::kHalfClosed), "HALF_CLOSED");
  EXPECT_EQ(String(AssocState{9}), "STATE(9)");
  EXPECT_EQ(String(CBState::kHalfOpen), "CB_HALF_OPEN");
  EXPECT_EQ(String(CBState{3}), "CB(3)");
  TimePoint t{};
  Association as("agent://L", "agent://R", [&] { return t; });
  EXPECT_EQ(ErrorText([&] { as.Transition(AssocState::kOpen); }),
            "aitp: invalid transition CLOSED → OPEN");
  as.Transition(AssocState::kListen);
  as.Transition(AssocState::kInitRecv);
  as.Transition(AssocState::kOpen);
  EXPECT_FALSE(as.Reopen());
  as.ForceState(AssocState{9});
  EXPECT_EQ(ErrorText([&] { as.Transition(AssocState::kOpen); }),
            "aitp: no transitions from state STATE(9)");
}

TEST(AITPHandlers, RoutesAITPDatagramsWithTheirProof) {
  Net net;
  Module& m = net.Add("agent://M");
  aip::Module mod("agent://M");
  mod.GetNameTable().Register("agent://M", "M", true);
  InitAIPHandlers(mod, &m);
  aip::Message d;
  d.Protocol = aip::Protocol::kAITP;
  d.Source = "agent://S";
  d.Dest = "agent://M";
  d.Payload = Raw(Req(3, "missing"));
  mod.Dispatch(d);
  EXPECT_EQ(net.To("agent://S").size(), 1u);
  d.Payload = Raw(Control(kFlagRST));
  d.Relayed = true;
  EXPECT_THROW(mod.Dispatch(d), Error);
  EXPECT_EQ(m.GetAssociation("agent://S")->GetState(), AssocState::kOpen);
  d.Protocol = aip::Protocol::kANS;
  mod.Dispatch(d);  // no name service: ignored
}

}  // namespace
}  // namespace velk::aitp
