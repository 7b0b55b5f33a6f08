// Control of the virtual handset's memory-card slot: the SD host controller's tree in sys/devices
// and the block-device links in sys/block, as the kernel lays them out.
#pragma once
#include <string>

namespace vhandset {

// One layout of the card slot. The default is the default profile's: a card in the slot.
struct CardSlot {
    bool underPlatform = true;                  // controller in sys/devices/platform, else sys/devices
    std::string controller = "vexo-sdhci.0";    // the controller's directory name
    std::string host = "mmc1";                  // the entry in mmc_host
    std::string card = "mmc1:0001";             // the card in the host's directory; empty: no card
    bool blockDir = true;                       // the card has a "block" directory
    std::string disk = "mmcblk1";               // the entry in the card's block directory; empty: none
    bool blockLink = true;                      // sys/block/<disk> links to the disk (or to the card)
};

// Replaces the slot's tree (every controller named vexo-sdhci.0..., in either place) and the
// sys/block links that point into it with slot. False when the root could not be changed.
bool setCardSlot(const CardSlot& slot);

// The path a sys/block link of slot points to, relative to sys/block ("../devices/...").
std::string cardSlotLinkTarget(const CardSlot& slot);

}  // namespace vhandset
