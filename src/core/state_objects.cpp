/*
 * Defines the file-work lock; its factory never returns a failure text.
 */
#include "core/state_objects.h"

StateObject<FileServiceLock> FILE_SERVICE{
    []() -> Result<std::unique_ptr<FileServiceLock>> { return std::make_unique<FileServiceLock>(); }};
