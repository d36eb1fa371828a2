// The unit's production data: the JSON file the production line fills (serialNumber.json), and on
// units with the maker's ids the unit id file and the product INI file of the image. The first
// input byte says which file the rest is: 0 the production data file, 1 the unit id file, 2 the
// product INI file (the other two files are then missing).
#include "base/product_info.h"
#include "core/production_data.h"
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string directory = qel::fuzz::ScratchDirectory();
    static const std::string files[] = {directory + "/serialNumber.json", directory + "/unit.id",
                                        directory + "/20_product.ini"};
    if (size == 0) {
        return 0;
    }
    const unsigned which = data[0] % 3;
    for (const std::string& file : files) {
        unlink(file.c_str());
        unlink((file + ".new").c_str());
        unlink((file + ".old").c_str());
    }
    qel::fuzz::WriteFile(files[which], data + 1, size - 1);
    qel::base::ProductInfo productInfo;
    productInfo.hasOstrelIds = which != 0;
    qel::core::ProductionData production(productInfo, files[0], files[1], files[2]);
    if (which == 0) {
        production.ReadProductionDataFromNonVolatileMemory();
    }
    (void)production.GetIsoIdentityNumber();
    return 0;
}
