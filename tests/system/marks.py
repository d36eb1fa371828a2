"""Skip marks shared by the system tests."""

import pytest

from box import SANITIZER_REASON, sanitized_build

# The box cannot run a build instrumented with AddressSanitizer: a condition of the build, so it
# stays a skip under CI too.
NOT_SANITIZED = pytest.mark.environment_skipif(sanitized_build(), reason=SANITIZER_REASON)
