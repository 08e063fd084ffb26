#include "internal/ui/feature.h"

#include "internal/ui/pages.h"

namespace velk::ui {
namespace {

using daemon::Request;
using daemon::Response;
using daemon::Services;

void writePage(const Document& d, Response& res) {
  res.Set("Content-Security-Policy", d.CSP);
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Referrer-Policy", "no-referrer");
  res.Set("X-Frame-Options", "DENY");
  res.Set("Cache-Control", "no-store");
  res.Text(200, d.HTML, "text/html; charset=utf-8");
}

daemon::RouteHandler pageHandler(std::string_view key) {
  const Document* d = Page(key);
  return [d](const Services&, const Request&, Response& res) { writePage(*d, res); };
}

class pagesFeature : public daemon::Feature {
 public:
  std::string_view Name() const override { return "ui"; }
  void Register(daemon::Registrar& r) override {
    r.Route("GET /ui/board", handleUIBoard());
    r.Route("GET /ui/cards", handleUICards());
    r.Route("GET /ui/directory", handleUIDirectory());
    r.Route("GET /ui/publish", handleUIPublish());
  }

 private:
  static daemon::RouteHandler handleUIBoard() { return pageHandler("board"); }
  static daemon::RouteHandler handleUICards() { return pageHandler("cards"); }
  static daemon::RouteHandler handleUIDirectory() { return pageHandler("directory"); }
  static daemon::RouteHandler handleUIPublish() { return pageHandler("publish"); }
};

}  // namespace

std::unique_ptr<daemon::Feature> NewFeature() { return std::make_unique<pagesFeature>(); }

}  // namespace velk::ui
