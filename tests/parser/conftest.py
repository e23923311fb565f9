import copy

import pytest

from parser_documents import PETSTORE


@pytest.fixture
def petstore():
    return copy.deepcopy(PETSTORE)
