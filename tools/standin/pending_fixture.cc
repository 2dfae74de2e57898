#include "tools/standin/pending_fixture.h"

#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace mirt::standin {
namespace {

// splitmix64: a fixed, well spread function of the client's number.
unsigned long long mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<unsigned long long>(x ^ (x >> 31));
}

std::string text(const Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Value& first_of_type(const Value& objects, const std::string& type) {
  for (const Value& object : objects) {
    if (text(object, "type") == type) return object;
  }
  throw std::invalid_argument("The base fixture has no " + type);
}

}  // namespace

std::string pending_client_id(const Value& base, int index) {
  std::string depot = text(first_of_type(base.at("objects"), "MirtDepotserver"), "id");
  char id[32];
  std::snprintf(id, sizeof id, "pc%05d", index);
  return id + depot.substr(depot.find('.'));
}

Value pending_fixture(const Value& base, const PendingFixtureOptions& options) {
  const Value& objects = base.at("objects");
  const Value& product = first_of_type(objects, "NetbootProduct");
  const std::string product_id = text(product, "id");
  std::set<std::string> clients;
  for (const Value& object : objects) {
    if (text(object, "type") == "MirtClient") clients.insert(text(object, "id"));
  }
  Value kept = Value::array();
  std::vector<const Value*> configs, properties;
  for (const Value& object : objects) {
    const std::string type = text(object, "type");
    if (type == "MirtClient" || type == "ProductOnClient" ||
        clients.count(text(object, "objectId")) != 0) {
      continue;
    }
    if (text(object, "id").rfind("netboot.", 0) == 0 && object.contains("defaultValues") &&
        static_cast<int>(configs.size()) < options.config_states) {
      configs.push_back(&object);
    }
    if (type.ends_with("ProductProperty") && text(object, "productId") == product_id &&
        static_cast<int>(properties.size()) < options.property_states) {
      properties.push_back(&object);
    }
    kept.push_back(object);
  }
  for (int i = 0; i < options.clients; ++i) {
    const std::string id = pending_client_id(base, i);
    char mac[18], uuid[37], key[33];
    std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
                  i & 0xff);
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012x", i);
    // Host keys are random on a depot; distinct first bytes keep that.
    std::snprintf(key, sizeof key, "%016llx%016llx", mix(2 * static_cast<uint64_t>(i) + 1),
                  mix(2 * static_cast<uint64_t>(i) + 2));
    kept.push_back({{"type", "MirtClient"},
                    {"id", id},
                    {"mirtHostKey", key},
                    {"hardwareAddress", mac},
                    {"systemUUID", uuid}});
    kept.push_back({{"type", "ProductOnClient"},
                    {"productId", product_id},
                    {"productType", "NetbootProduct"},
                    {"clientId", id},
                    {"actionRequest", options.action_request},
                    {"productVersion", product.value("productVersion", Value())},
                    {"packageVersion", product.value("packageVersion", Value())}});
    for (const Value* config : configs) {
      kept.push_back({{"type", "ConfigState"},
                      {"configId", text(*config, "id")},
                      {"objectId", id},
                      {"values", (*config)["defaultValues"]}});
    }
    for (const Value* property : properties) {
      kept.push_back({{"type", "ProductPropertyState"},
                      {"productId", product_id},
                      {"propertyId", text(*property, "propertyId")},
                      {"objectId", id},
                      {"values", (*property)["defaultValues"]}});
    }
  }
  Value out = base;
  out["objects"] = std::move(kept);
  return out;
}

}  // namespace mirt::standin
