#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/overlay/org.h"

namespace velk::overlay {
namespace {

void put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t get(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
std::string padded(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  out.resize(n, '\0');
  return out;
}

// The key in a .pub file: 64 hex digits (a trailing line end is allowed), else the first 32
// raw bytes of a file of at least 32 bytes.
std::optional<std::string> caKeyOf(const std::string& data) {
  std::string_view trimmed = TrimSpace(data);
  if (trimmed.size() == 64) {
    if (auto k = HexDecode(trimmed); k && k->size() == 32) return k;
  }
  if (data.size() >= 32) return data.substr(0, 32);
  return std::nullopt;
}

// An organisation name used as a file stem must stay inside the folder.
void checkStem(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    throw Error(fmt::format("invalid organisation name for a file: {}", Quote(name)));
}

const Sentinel ErrCANotTrusted{"org CA not trusted"};
const Sentinel ErrCertExpired{"org certificate expired"};
const Sentinel ErrMemberMismatch{"org certificate member key mismatch"};
const Sentinel ErrCertSignature{"org certificate signature invalid"};

}  // namespace

std::string OrgCertificate::signingPayload() const {
  std::string out;
  put(out, OrgName.size(), 2);
  out += OrgName;
  out += padded(MemberKey, 32);
  put(out, static_cast<uint64_t>(Expiry), 8);
  return out;
}

std::string OrgCertificate::Marshal() const { return signingPayload() + padded(Signature, 64); }

OrgCertificate UnmarshalOrgCertificate(std::string_view b) {
  if (b.size() < 106) throw Error(fmt::format("org cert too short: {} bytes", b.size()));
  size_t n = get(b, 0, 2);
  if (n == 0 || n > 255) throw Error(fmt::format("org cert invalid name length: {}", n));
  if (b.size() < 106 + n) throw Error("org cert truncated");
  OrgCertificate c;
  c.OrgName = std::string(b.substr(2, n));
  c.MemberKey = std::string(b.substr(2 + n, 32));
  c.Expiry = static_cast<int64_t>(get(b, 34 + n, 8));
  c.Signature = std::string(b.substr(42 + n, 64));
  return c;
}

void OrgCertStore::LoadFromDisk() {
  namespace sfs = std::filesystem;
  const std::string dir = fs::Join(dataDir_, "orgcerts");
  std::vector<sfs::directory_entry> entries;
  std::error_code ec;
  sfs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw Error(fmt::format("read orgcerts dir: {}", ec.message()));
  }
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
  std::unique_lock lock(mu_);
  for (const auto& e : entries) {
    if (e.is_directory()) continue;
    const std::string file = e.path().filename().string();
    auto read = [&](const char* what) -> std::optional<std::string> {
      try {
        auto data = fs::ReadFile(e.path().string());
        if (!data) throw Error("file vanished");
        return data;
      } catch (const std::exception& err) {
        log::Linef("[orgcert] failed to read {} {}: {}", what, file, err.what());
        return std::nullopt;
      }
    };
    if (file.size() > 4 && file.ends_with(".pub")) {
      auto data = read("CA");
      if (!data) continue;
      auto key = caKeyOf(*data);
      if (!key) continue;
      std::string org = file.substr(0, file.size() - 4);
      trustedCAs_[org] = *key;
      log::Linef("[orgcert] loaded trusted CA for org {}", Quote(org));
    } else if (file.size() > 5 && file.ends_with(".cert")) {
      auto data = read("cert");
      if (!data) continue;
      try {
        OrgCertificate c = UnmarshalOrgCertificate(*data);
        log::Linef("[orgcert] loaded member cert for org {}", Quote(c.OrgName));
        myCerts_.push_back(std::move(c));
      } catch (const std::exception& err) {
        log::Linef("[orgcert] failed to parse cert {}: {}", file, err.what());
      }
    }
  }
}

std::map<std::string, std::string> OrgCertStore::TrustedCAs() const {
  std::shared_lock lock(mu_);
  return trustedCAs_;
}

std::vector<OrgCertificate> OrgCertStore::MyCertificates() const {
  std::shared_lock lock(mu_);
  return myCerts_;
}

std::vector<std::string> OrgCertStore::MyOrgNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : myCerts_) out.push_back(c.OrgName);
  return out;
}

void OrgCertStore::VerifyCertificate(const OrgCertificate& cert,
                                     std::string_view presented_key) const {
  std::string ca;
  {
    std::shared_lock lock(mu_);
    auto it = trustedCAs_.find(cert.OrgName);
    if (it == trustedCAs_.end()) throw Error(ErrCANotTrusted);
    ca = it->second;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (now > cert.Expiry) throw Error(ErrCertExpired);
  if (cert.MemberKey.size() != presented_key.size() ||
      sodium_memcmp(cert.MemberKey.data(), presented_key.data(), presented_key.size()) != 0)
    throw Error(ErrMemberMismatch);
  std::string msg = cert.signingPayload();
  if (ca.size() != 32 || cert.Signature.size() != 64 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(cert.Signature.data()),
                                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                  reinterpret_cast<const unsigned char*>(ca.data())) != 0)
    throw Error(ErrCertSignature);
}

void OrgCertStore::AddTrustedCA(const std::string& name, std::string key) {
  std::unique_lock lock(mu_);
  trustedCAs_[name] = std::move(key);
}

void OrgCertStore::AddMyCertificate(OrgCertificate cert) {
  std::unique_lock lock(mu_);
  myCerts_.push_back(std::move(cert));
}

void OrgCertStore::SaveCAToDisk(const std::string& name, std::string_view key) const {
  checkStem(name);
  const std::string dir = fs::Join(dataDir_, "orgcerts");
  fs::MkdirAll(dir, 0700);
  fs::WriteFile(fs::Join(dir, name + ".pub"), HexEncode(key), 0600);
}

void OrgCertStore::SaveCertToDisk(const OrgCertificate& cert) const {
  checkStem(cert.OrgName);
  const std::string dir = fs::Join(dataDir_, "orgcerts");
  fs::MkdirAll(dir, 0700);
  fs::WriteFile(fs::Join(dir, cert.OrgName + ".cert"), cert.Marshal(), 0600);
}

}  // namespace velk::overlay
