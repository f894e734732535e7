/*
 * Reads the plan by searching its text instead of parsing it, so it depends on the exact layout:
 * list names indented by two spaces, objects by four, one space after each colon. PlanList cuts
 * out the objects and StringField takes fields from them. ForetoldChanges turns those items into
 * sorted change lines, and ChangesBelow sorts the board's own lines so that the two lists can be
 * compared directly.
 */
#include "e2e/upgrade/plan_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace norv::upgrade_e2e {

std::string StringField(const std::string& object, const std::string& key) {
  const std::string start = "\"" + key + "\": \"";
  size_t at = object.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  return object.substr(at, object.find('"', at) - at);
}

std::vector<PlanItem> PlanList(const std::string& json, const std::string& list) {
  std::vector<PlanItem> items;
  size_t at = json.find("\n  \"" + list + "\": [");
  EXPECT_NE(at, std::string::npos) << "no list " << list << " in\n" << json;
  // A list that is missing leaves both positions at npos, so the loop is skipped and the result is
  // empty. The first ] ends the list, so no object may contain one.
  const size_t end = json.find(']', at);
  for (at = json.find("\n    {", at); at < end; at = json.find("\n    {", at + 1)) {
    std::string object = json.substr(at, json.find('}', at) - at);
    items.push_back({StringField(object, "path"), StringField(object, "now"),
                     object.find("\"replaced\": false") == std::string::npos, object});
  }
  return items;
}

uint64_t PlanNumber(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << "no " << key << " in\n" << json;
  // The 4 skips two quotes, the colon and the space: for treecheck_status, 16 + 4 characters lead
  // to the first digit.
  return at == std::string::npos ? 0 : std::strtoull(json.c_str() + at + key.size() + 4, nullptr, 10);
}

std::vector<std::string> ForetoldChanges(const std::string& plan, const BoardName& name) {
  std::vector<std::string> changes;
  auto add = [&changes, &name](bool added, const std::string& path) {
    changes.push_back((added ? "A " : "M ") + name(path));
  };
  for (const PlanItem& item : PlanList(plan, "directories_to_create")) add(true, item.path);
  for (const PlanItem& item : PlanList(plan, "files_to_rewrite")) {
    add(item.now == "missing", item.path);
  }
  for (const PlanItem& item : PlanList(plan, "modes_to_correct")) add(false, item.path);
  for (const PlanItem& item : PlanList(plan, "owners_to_correct")) add(false, item.path);
  for (const PlanItem& item : PlanList(plan, "links_to_replace")) {
    if (item.replaced) add(item.now == "missing", item.path);
  }
  // unique drops only neighbours that are equal, so the sort must come first.
  std::sort(changes.begin(), changes.end());
  // A path whose mode and owner both change is one change.
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
  return changes;
}

std::vector<std::string> ChangesBelow(const boardsim::BoardRun& run,
                                      const std::vector<std::string>& roots, const BoardName& name) {
  std::vector<std::string> changes;
  for (const std::string& change : run.changes) {
    const std::string path = change.substr(2);
    bool below = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
      // The added slash keeps /opt/cases2 from counting as below /opt/cases.
      const std::string resolved = name(root);
      return path == resolved || path.compare(0, resolved.size() + 1, resolved + "/") == 0;
    });
    if (below) changes.push_back(change);
  }
  std::sort(changes.begin(), changes.end());
  return changes;
}

}  // namespace norv::upgrade_e2e
