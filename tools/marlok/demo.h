// `marlok demo`: the main road, an application's APDUs to a contactless card through the smart-card service, told
// step by step in virtual time.
#pragma once

namespace marlok
{

// 0 when every step did what it should.
int RunDemo(bool trace);

} // namespace marlok
