// Control of the virtual handset's modem: its AT channels /dev/CHNPTYW<n> and /dev/CHNPTYT<n>.
// Settings live in the root (virtual/modem/<node>, see the profile's virtual/modem/README), so
// that other processes can set them too; these setters write those files.
#pragma once
#include <string>
#include <vector>

namespace vhandset {

// node is a channel node's name, e.g. "CHNPTYW13".
// The modem answers "AT+EUICC?" on node with reply (other command lines get "ERROR\r\n").
// options, blank-separated, make the answer arrive as a handset's may: "echo" (the command line
// comes back first), "unsolicited" (reply's first line is sent at open, before any command),
// "split N" (the answer in two pieces, the first N bytes long), "gap_ms N" (the pause before each
// later piece, 50 by default).
bool setModemReply(const std::string& node, const std::string& reply, const std::string& options = "");
// The modem reads what comes but never answers.
bool setModemSilent(const std::string& node);
// The modem closes its end of the channel as soon as a command line arrives.
bool setModemHangup(const std::string& node);
// The channel opens, but every write to it fails (EIO), or reading the answer fails (EBADF).
bool setModemWriteFails(const std::string& node);
bool setModemReadFails(const std::string& node);

// Adds or removes the channel's node; opening a missing node fails with ENOENT.
bool addModemChannel(const std::string& node);
bool removeModemChannel(const std::string& node);

// What happened on the channels, oldest first: "<node> opened", "<node> wrote <text>" (CR, LF
// and other control bytes written as \r, \n, \xHH), "<node> hung up", "<node> closed" (the
// agent closed its end).
std::vector<std::string> modemRecords();

}  // namespace vhandset
