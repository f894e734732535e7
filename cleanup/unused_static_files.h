// The files of the i.MX6ULL image that the first cleanup stage deletes.
#ifndef NORV_UPGRADER_CLEANUP_UNUSED_STATIC_FILES_H
#define NORV_UPGRADER_CLEANUP_UNUSED_STATIC_FILES_H

#include "upgradeFile/board_contract.h"

namespace norv::upgrader::cleanup {

// Files of the i.MX6ULL image that an upgrade never needs: leftovers of an
// earlier upgrade, web pages of interfaces this board lacks, routing samples
// and the IPv6 firewall tools.
inline constexpr const char* kUnusedStaticFiles[] = {
    upgradeFile::kDatabasePath,
    upgradeFile::kTreecheckPath,
    "/web/config/ifaces-dmz.asp",
    "/web/config/ifaces-dsl-conn-data-def.asp",
    "/web/config/ifaces-dsl-conn-data-inc.asp",
    "/web/config/ifaces-dsl-conn-data.asp",
    "/web/config/ifaces-dsl.asp",
    "/web/config/ifaces-wan.asp",
    "/web/config/ifaces-wls-csd.asp",
    "/web/config/ifaces-wls-pin.asp",
    "/web/config/ifaces-wls-pkt-adv-data.asp",
    "/web/config/ifaces-wls-pkt-adv.asp",
    "/web/config/ifaces-wls-pkt.asp",
    "/web/config/ifaces-wls-sms.asp",
    "/web/config/ifaces-wls.asp",
    "/web/status/ifaces-dsl-data.asp",
    "/web/status/ifaces-dsl.asp",
    "/web/status/ifaces-wls.asp",
    "/usr/etc/bgpd.conf.sample",
    "/usr/etc/bgpd.conf.sample2",
    "/usr/etc/ospfd.conf.sample",
    "/usr/etc/ripd.conf.sample",
    "/usr/etc/zebra.conf.sample",
    "/usr/sbin/ip6tables",
    "/usr/sbin/ip6tables-multi",
    "/usr/sbin/ip6tables-save",
    "/usr/sbin/ip6tables-restore",
};

}  // namespace norv::upgrader::cleanup

#endif
