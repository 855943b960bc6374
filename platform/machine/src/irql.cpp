#include "machine/irql.h"

namespace machine
{

namespace
{
thread_local uint8_t t_irql = kPassiveLevel;
}

uint8_t CurrentIrql()
{
    return t_irql;
}

void SetCurrentIrql(uint8_t irql)
{
    t_irql = irql;
}

} // namespace machine
