// A second instance for the single-instance guard's tests.
//   instance_probe NAME                -> 0 when it got the guard, 1 when another instance holds it
//   instance_probe NAME --hold READY   -> takes the guard, creates READY, and waits to be killed
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/windows_instance.h"

// Where the lock goes without a private runtime directory: the test's data root.
std::filesystem::path lock_folder() {
    const char* root = std::getenv("BEXLOR_DATA_DIR");
    return root != nullptr ? std::filesystem::path(root) : std::filesystem::current_path();
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::cerr << "usage: instance_probe NAME [--hold READY_FILE]\n";
        return 2;
    }
    try {
        bexlor::app::ApplicationMutex guard(lock_folder(), argv[1]);
        if (!guard.acquire()) return 1;
        if (argc == 4) {
            std::ofstream(argv[3]) << "held\n";
            // Bounded: the test kills this process long before.
            std::this_thread::sleep_for(std::chrono::seconds(60));
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 2;
    }
}
