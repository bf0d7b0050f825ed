// The unit's settings that are device calls: one table, read by the
// configuration file's plan (config.h), by quvctl's setting commands and
// their help, and by quvd's own calls. Each entry names the setting as the
// file and quvctl do, its device file, its ioctl with the ioctl's name as
// messages show it (written once, by QUVLIB_IOCTL), how its value reads
// (parsed by config.h's functions), its help line and the encoder of the
// call's argument record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config.h"
#include "quv/quv_ioctl.h"

namespace quvlib {

// A device call's command and its name, as a failure message names it.
struct Ioctl {
    unsigned long cmd = 0;
    const char* name = nullptr;
};
// The command and its name from one spelling of it.
#define QUVLIB_IOCTL(cmd) (::quvlib::Ioctl{cmd, #cmd})

// How a setting's value reads.
enum class ValueKind {
    NONE,   // a call without a value (unbind, key clear)
    SWITCH, // "on" or "off"
    MAC,    // a hardware address
    PAYLOAD,
    LEVEL, // a module's debug level
    KEY,   // the key, from a key file or stdin
};

enum class SettingId {
    BIND,
    UNBIND,
    TRAFFIC,
    ENCRYPT,
    ACCEPT_CLEAR,
    COMPRESS,
    MAX_PAYLOAD,
    RADIO_ADDR,
    DEBUG,
    KEY_SET,
    KEY_CLEAR,
    COUNT,
};

// A switch's value: true for "on", false for "off", nothing else.
inline std::optional<bool> parse_switch(std::string_view value)
{
    if (value == "on")
        return true;
    if (value == "off")
        return false;
    return std::nullopt;
}

// The argument records of the calls.
template <typename T>
std::vector<uint8_t> bytes_of(const T& v)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return std::vector<uint8_t>(p, p + sizeof v);
}
inline std::vector<uint8_t> switch_arg(bool on) { return {uint8_t(on ? 1 : 0)}; }

// The argument record of a call whose record is its value alone, from a
// value that reads (config.h's checks, or quvctl's).
inline std::vector<uint8_t> encode_switch(std::string_view value) { return switch_arg(*parse_switch(value)); }
inline std::vector<uint8_t> encode_u32(std::string_view value)
{
    return bytes_of(static_cast<uint32_t>(*parse_number(value, 0, UINT32_MAX)));
}
inline std::vector<uint8_t> encode_mac(std::string_view value) { return bytes_of(*parse_mac(value)); }

struct SettingDef {
    SettingId id;
    std::string_view name; // quvctl's word; the file's name but for the key ("key-file")
    const char* device;    // the device file
    Ioctl call;            // the call; for a switch of two calls, the one for "on"
    Ioctl off;             // the call for "off" when it is one of its own (traffic)
    ValueKind value;
    std::string_view synopsis; // quvctl's: "on|off", "N", "MAC"
    std::string_view summary;  // quvctl's help line
    // The call's record from the value, when it is the value alone; null
    // for a call without one, or one that takes more (debug, the key).
    std::vector<uint8_t> (*encode)(std::string_view value) = nullptr;
};

// In SettingId's order (the static_assert below holds it to that).
inline constexpr std::array<SettingDef, static_cast<size_t>(SettingId::COUNT)> SETTINGS = {{
    {SettingId::BIND, "bind", QUV_DEV_MGMT, QUVLIB_IOCTL(QUVMGMT_IOC_SET_IF), QUVLIB_IOCTL(QUVMGMT_IOC_REMOVE_IF),
     ValueKind::NONE, "", "bind the tunnel to the Ethernet interface eth1"},
    {SettingId::UNBIND,
     "unbind",
     QUV_DEV_MGMT,
     QUVLIB_IOCTL(QUVMGMT_IOC_REMOVE_IF),
     {},
     ValueKind::NONE,
     "",
     "stop receiving on eth1"},
    {SettingId::TRAFFIC, "traffic", QUV_DEV_MGMT, QUVLIB_IOCTL(QUVMGMT_IOC_TRAFFIC_ON),
     QUVLIB_IOCTL(QUVMGMT_IOC_TRAFFIC_OFF), ValueKind::SWITCH, "on|off", "switch tunnel data traffic on or off"},
    {SettingId::ENCRYPT,
     "encrypt",
     QUV_DEV_MGMT,
     QUVLIB_IOCTL(QUVMGMT_IOC_SET_ENCRYPT),
     {},
     ValueKind::SWITCH,
     "on|off",
     "switch CCMP protection of data frames",
     encode_switch},
    {SettingId::ACCEPT_CLEAR,
     "accept-clear",
     QUV_DEV_MGMT,
     QUVLIB_IOCTL(QUVMGMT_IOC_SET_ACCEPT_CLEAR),
     {},
     ValueKind::SWITCH,
     "on|off",
     "with encryption on, still take data frames in clear",
     encode_switch},
    {SettingId::COMPRESS,
     "compress",
     QUV_DEV_MGMT,
     QUVLIB_IOCTL(QUVMGMT_IOC_SET_COMPRESS),
     {},
     ValueKind::SWITCH,
     "on|off",
     "switch LZO compression of data frames",
     encode_switch},
    {SettingId::MAX_PAYLOAD,
     "max-payload",
     QUV_DEV_MGMT,
     QUVLIB_IOCTL(QUVMGMT_IOC_SET_MAX_PYLD),
     {},
     ValueKind::PAYLOAD,
     "N",
     "set the payload length above which a frame is split",
     encode_u32},
    {SettingId::RADIO_ADDR,
     "radio-addr",
     QUV_DEV_MGMT,
     QUVLIB_IOCTL(QUVMGMT_IOC_SET_SEQADDR),
     {},
     ValueKind::MAC,
     "MAC",
     "set the radio's hardware address",
     encode_mac},
    {SettingId::DEBUG,
     "debug",
     QUV_DEV_MGMT,
     QUVLIB_IOCTL(RADIODRVR_IOC_SET_DEBUG_LEVEL),
     {},
     ValueKind::LEVEL,
     "MODULE LEVEL",
     "set a module's debug level"},
    {SettingId::KEY_SET,
     "key set",
     QUV_DEV_SEC,
     QUVLIB_IOCTL(QUVSEC_IOC_SET_KEY),
     {},
     ValueKind::KEY,
     "[--file PATH]",
     "install a new group key"},
    {SettingId::KEY_CLEAR,
     "key clear",
     QUV_DEV_SEC,
     QUVLIB_IOCTL(QUVSEC_IOC_CLEAR_KEY),
     {},
     ValueKind::NONE,
     "",
     "remove the group key"},
}};

constexpr bool settings_in_order()
{
    for (size_t i = 0; i < SETTINGS.size(); ++i)
        if (static_cast<size_t>(SETTINGS[i].id) != i)
            return false;
    return true;
}

static_assert(settings_in_order());

constexpr const SettingDef& setting_def(SettingId id) { return SETTINGS[static_cast<size_t>(id)]; }

// The call a value makes: a switch of two calls makes one of them.
inline const Ioctl& call_for(const SettingDef& s, bool on) { return on || !s.off.name ? s.call : s.off; }

} // namespace quvlib
