#include "internal/p2p/topics.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velk::p2p {
namespace {

struct FakeHandle {
  std::string name;
};
struct FakeSub {
  int n = 0;
  bool cancelled = false;
};

struct FakeRouter {
  std::vector<std::string> joined;
  int subscribe_failures = 0;
  int subs = 0;
  TopicTable<FakeHandle, FakeSub> Table() {
    return TopicTable<FakeHandle, FakeSub>(
        [this](const std::string& name) {
          for (const auto& j : joined) {
            if (j == name) throw std::runtime_error("topic already exists");
          }
          joined.push_back(name);
          return std::make_shared<FakeHandle>(FakeHandle{name});
        },
        [this](FakeHandle&) {
          if (subscribe_failures > 0) {
            subscribe_failures--;
            throw std::runtime_error("subscribe failed");
          }
          return std::make_shared<FakeSub>(FakeSub{++subs});
        },
        [](FakeSub& s) { s.cancelled = true; });
  }
};

TEST(TopicTable, JoinOnceAndKeepHandleAfterSubscribeFailure) {
  FakeRouter r;
  auto t = r.Table();
  auto a = t.JoinTopic("/velk/ans");
  EXPECT_EQ(t.JoinTopic("/velk/ans"), a);
  EXPECT_EQ(r.joined.size(), 1u);

  r.subscribe_failures = 1;
  EXPECT_THROW(t.JoinTopic("/velk/echo"), std::runtime_error);
  ASSERT_NE(t.Topic("/velk/echo"), nullptr);  // the joined handle is kept
  auto e = t.JoinTopic("/velk/echo");         // so a second try subscribes instead of failing
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(r.joined.size(), 2u);
  EXPECT_EQ(t.Topic("/never"), nullptr);
}

TEST(TopicTable, ResubscribeReplacesAndJoinsUnknown) {
  FakeRouter r;
  auto t = r.Table();
  auto first = t.JoinTopic("/velk/tasks");
  auto second = t.ResubscribeTopic("/velk/tasks");
  EXPECT_TRUE(first->cancelled);
  EXPECT_NE(first, second);
  EXPECT_EQ(t.JoinTopic("/velk/tasks"), second);
  EXPECT_NE(t.ResubscribeTopic("/velk/new"), nullptr);  // never joined: joins it
  EXPECT_EQ(r.joined.size(), 2u);
}

TEST(TopicTable, NotSubscribedText) {
  EXPECT_EQ(NotSubscribedText("/velk/x"), "not subscribed to topic /velk/x");
}

TEST(Advertise, FilterTable) {
  struct Case {
    std::string addr;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"/ip4/10.1.2.3/tcp/4001", true},
                                         {"/ip4/192.168.1.5/tcp/4001", true},
                                         {"/ip4/100.64.0.1/tcp/4001", true},
                                         {"/ip4/8.8.8.8/udp/4001/quic-v1", true},
                                         {"/ip4/172.17.0.2/tcp/4001", false},
                                         {"/ip4/172.32.0.2/tcp/4001", true},
                                         {"/ip4/127.0.0.1/tcp/4001", false},
                                         {"/ip4/0.0.0.0/tcp/4001", false},
                                         {"/ip4/169.254.1.1/tcp/4001", false},
                                         {"/ip6/fd00::1/tcp/4001", false},
                                         {"/ip6/fe80::1/tcp/4001", false},
                                         {"/ip6/::1/tcp/4001", false},
                                         {"/ip6/2001:db8::1/tcp/4001", true},
                                         {"/ip6/::/tcp/4001", false},
                                         {"/ip6/ff02::1/tcp/4001", false},
                                         {"/ip6/::ffff:127.0.0.1/tcp/4001", false},
                                         {"/ip6/::ffff:8.8.8.8/tcp/4001", true},
                                         {"/dns4/example.com/tcp/4001", true},
                                         {"/dnsaddr/example.com", true}}) {
    EXPECT_EQ(shouldAdvertiseAddr(mf::Multiaddr::Parse(c.addr)), c.want) << c.addr;
  }
}

TEST(Advertise, AnnounceExtrasAndAll) {
  auto P = [](const char* s) { return mf::Multiaddr::Parse(s); };
  std::vector<mf::Multiaddr> host = {P("/ip4/10.1.2.3/tcp/1"), P("/ip4/127.0.0.1/tcp/1")};
  std::vector<mf::Multiaddr> extras = {P("/ip4/172.17.0.2/tcp/9")};
  EXPECT_EQ(AdvertisedAddrs(host, {}, extras, false),
            (std::vector<mf::Multiaddr>{host[0], extras[0]}));
  EXPECT_EQ(AdvertisedAddrs(host, {}, extras, true),
            (std::vector<mf::Multiaddr>{host[0], host[1], extras[0]}));
  EXPECT_EQ(AdvertisedAddrs(host, {P("/dns4/a.example/tcp/1")}, extras, false),
            (std::vector<mf::Multiaddr>{P("/dns4/a.example/tcp/1"), extras[0]}));
  EXPECT_EQ(ConnManagerWaterMarks(200), std::make_pair(100, 200));
  EXPECT_EQ(ConnManagerWaterMarks(201), std::make_pair(100, 201));
}

}  // namespace
}  // namespace velk::p2p
