/*
 * Turns the shared macro list into a fixed table of code names and addresses, viewed through a
 * span.
 */
#include "umdf_driver_access.h"

namespace MarlowSyStore {

std::span<const UmdfDriverAccess::Entry> UmdfDriverAccess::Codes() {
#define MARLOW_UMDF_ENTRY(name, request) Entry{#name, &UmdfDriverAccess::name},
    static const Entry entries[] = {MARLOW_UMDF_CODES(MARLOW_UMDF_ENTRY)};
#undef MARLOW_UMDF_ENTRY
    return entries;
}

}  // namespace MarlowSyStore
