// `marlok demo`: the road the package can tell today, step by step in virtual time.
#pragma once

namespace marlok
{

// 0 when every step did what it should.
int RunDemo(bool trace);

} // namespace marlok
