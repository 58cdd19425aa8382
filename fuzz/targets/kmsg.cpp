// Records of the kernel log device as the OOM watcher reads them: cut by the
// splitter (the first byte sets where the input is cut into two reads),
// parsed, and searched for the killed process.
#include "events/kmsg.hpp"
#include "fuzz_target.hpp"

HB_FUZZ_TARGET(kmsg) {
  if (size == 0) return 0;
  const std::string_view all = hb::fuzz::Text(data + 1, size - 1);
  const std::size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  hb::events::KmsgSplitter splitter;
  hb::events::KilledProcess found;
  for (const std::string_view part : {all.substr(0, cut), all.substr(cut)}) {
    for (const std::string& record : splitter.Feed(part)) {
      hb::events::ParseKmsgRecord(record);
      hb::events::FindKilledProcess(record, found);
    }
  }
  hb::events::ParseKmsgRecord(all);
  return 0;
}
