import copy

import pytest

PETSTORE = {
    "openapi": "3.0.0",
    "info": {"title": "Pets", "description": "A pet store"},
    "servers": [{"url": "https://api.example.com/v1"}, {"url": "https://other.example.com"}],
    "paths": {
        "/pets": {
            "post": {
                "summary": "Create a pet",
                "requestBody": {
                    "content": {"application/json": {"schema": {"$ref": "#/components/schemas/NewPet"}}}
                },
                "responses": {
                    "200": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Pet"}}}}
                },
            },
            "get": {
                "operationId": "listPets",
                "description": "List all pets",
                "summary": "ignored",
                "parameters": [
                    {"name": "limit", "in": "query", "description": "How many", "required": False,
                     "schema": {"type": "integer", "default": 20}},
                    {"$ref": "#/components/parameters/Tag"},
                ],
                "responses": {"200": {"description": "ok"}},
            },
        },
        "/pets/{petId}": {
            "parameters": [{"name": "petId", "in": "path"}],
            "get": {
                "parameters": [{"name": "petId", "in": "path", "required": True, "schema": {"type": "string"}}],
            },
        },
    },
    "components": {
        "parameters": {"Tag": {"name": "tag", "in": "query", "schema": {"type": "array", "default": ["a", "b"]}}},
        "schemas": {
            "NewPet": {
                "required": ["name"],
                "properties": {
                    "name": {"type": "string", "description": "The name"},
                    "age": {"type": "integer", "default": 0},
                    "weight": {"type": "float"},
                    "tags": {"type": "array", "default": ["x"]},
                    "meta": {"type": "object", "default": {"k": 1}},
                },
            },
            "Pet": {"properties": {"id": {"type": "int"}, "name": {"type": "string"}}},
        },
    },
}


@pytest.fixture
def petstore():
    return copy.deepcopy(PETSTORE)
