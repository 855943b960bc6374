// `marlok install`: the second main road, the whole installation of a simulated USB reader as setup runs it: the
// co-installer loaded as its module, the maker's download server on the loopback address with signed installers,
// the new-device wizard driven as a user drives it (each page printed as text), the installers run, the restart
// asked for, and the device property page.
#pragma once

namespace marlok
{

// 0 when every step did what it should.
int RunInstall();

} // namespace marlok
