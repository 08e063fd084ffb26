// Organisation isolation: which peers may pass (OrgFilter), the membership certificates that
// prove a peer belongs to an organisation (OrgCertificate) and the node's store of trusted
// organisation CA keys and own certificates under <data>/orgcerts (OrgCertStore). Both classes
// are safe for concurrent use (one read-write lock each, never held together).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk::overlay {

enum class IsolationMode : uint8_t { kOff = 0, kLoose = 1, kStrict = 2 };
std::string String(IsolationMode m);
// "loose" and "strict"; anything else is off, and known is set false for a value other than
// "off" or empty so that the caller can warn about it.
IsolationMode ParseIsolationMode(std::string_view text, bool* known = nullptr);

class OrgFilter {
 public:
  explicit OrgFilter(IsolationMode mode = IsolationMode::kOff) : mode_(mode) {}
  void AddOrg(const std::string& name);  // an empty name is ignored
  std::vector<std::string> LocalOrgs() const;
  IsolationMode Mode() const;
  bool Enabled() const;
  // certified: every name was proven by a certificate of a trusted organisation CA key.
  void RegisterPeerOrgs(std::string_view key, std::vector<std::string> names,
                        bool certified = false);
  void RemovePeer(std::string_view key);
  bool AllowTraffic(std::string_view key, bool flag) const;
  // The local organisations that the list recorded for the peer's key holds, in name order;
  // empty for a peer without a record, and with certified_only for one whose names were not
  // proven by certificates.
  std::vector<std::string> SharedOrgs(std::string_view key, bool certified_only) const;
  // For a libp2p peer ID text: its Ed25519 key's answer; a peer ID without one passes only
  // when the filter is not enabled.
  bool AllowPeerID(std::string_view peer_id, bool flag) const;
  void RegisterPeerIDOrgs(std::string_view peer_id, std::vector<std::string> names);
  // Peers recorded at most; past it a record sharing no local organisation makes room first.
  static constexpr size_t kMaxPeers = 8192;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> localOrgs_;
  std::map<std::string, std::vector<std::string>> peerOrgs_;
  std::set<std::string> certified_;  // keys whose recorded names certificates proved
  std::deque<std::string> order_;    // keys in the order of their first registration
  IsolationMode mode_;
};

struct OrgCertificate {
  std::string OrgName;
  std::string MemberKey;  // 32 bytes
  int64_t Expiry = 0;     // Unix seconds
  std::string Signature;  // 64 bytes

  std::string Marshal() const;
  std::string signingPayload() const;
};
// Throws velk::Error with the format's texts for short, truncated or misnamed input.
OrgCertificate UnmarshalOrgCertificate(std::string_view bytes);

class OrgCertStore {
 public:
  explicit OrgCertStore(std::string data_dir) : dataDir_(std::move(data_dir)) {}
  // Reads <data>/orgcerts; a missing folder loads nothing. Bad single files are logged and
  // skipped. Throws "read orgcerts dir: ..." when the folder cannot be listed.
  void LoadFromDisk();
  std::map<std::string, std::string> TrustedCAs() const;
  std::vector<OrgCertificate> MyCertificates() const;
  std::vector<std::string> MyOrgNames() const;
  // Throws one of the four fixed errors when the certificate does not prove that the holder of
  // presented_key is a member.
  void VerifyCertificate(const OrgCertificate& cert, std::string_view presented_key) const;
  void AddTrustedCA(const std::string& name, std::string key);
  void AddMyCertificate(OrgCertificate cert);
  // Write <data>/orgcerts/<name>.pub and <OrgName>.cert; a name that is not a plain file name
  // is refused and nothing is written.
  void SaveCAToDisk(const std::string& name, std::string_view key) const;
  void SaveCertToDisk(const OrgCertificate& cert) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> trustedCAs_;
  std::vector<OrgCertificate> myCerts_;
  std::string dataDir_;
};

}  // namespace velk::overlay
