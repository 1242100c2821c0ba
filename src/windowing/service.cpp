/*
 * Serialises the focus-window and companion records as JSON objects, one member per field in
 * declaration order.
 */
#include "windowing/service.h"

namespace quorlin::windowing {

void write_json(json::Writer& w, const FocusWindowConfig& c) {
  w.begin_object()
      .member("id", c.id)
      .member("path", c.path)
      .member("title", c.title)
      .member("x", c.x)
      .member("y", c.y)
      .member("width", c.width)
      .member("height", c.height)
      .end_object();
}

void write_json(json::Writer& w, const CompanionSettings& s) {
  w.begin_object().member("enabled", s.enabled).member("x", s.x).member("y", s.y).end_object();
}

}  // namespace quorlin::windowing
