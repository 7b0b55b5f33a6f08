// The web board's page, its script and its style, built into the station: the page needs nothing
// from the network.
#pragma once

namespace station {

const char* boardPageHtml();
const char* boardPageScript();
const char* boardPageStyle();

}  // namespace station
